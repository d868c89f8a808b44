/*
 * Carries out the workspace actions a page requests through event names and answers each with a
 * script run in that page. An event is parsed against the session's current nonce, then handled in
 * a task that either replaces the company client or changes the granted directory. Slow work such
 * as pairing, dialogs and grants runs without the session's lock, so the nonce, server and client
 * it began with are compared again before results are stored. Session fields are changed only
 * inside ifCurrent() callbacks.
 */
#include "app/workspace.h"

#include "app/app.h"
#include "app/company_session.h"
#include "app/event_bridge.h"
#include "app/grant_limits.h"
#include "app/runtime_supervisor.h"
#include "app/workspace_records.h"
#include "base/log.h"
#include "base/url_text.h"
#include "company/client.h"
#include "files/files.h"

namespace kestrune::app {

namespace {

constexpr size_t kMaxWorkspaceEventBytes = 512;
constexpr size_t kMaxPairingCodeBytes = 128;
constexpr std::string_view kPairingCodePrefix = "kestrune-pair.";

}  // namespace

// After the prefix come exactly four fields: nonce, id, action and argument. With nonce N,
// "N:7:status:" is valid, while "N:7:status" fails because the colon before the empty argument is
// missing. An empty nonce is refused first, since an event with an empty first field would
// otherwise match it.
std::optional<WorkspaceEvent> parseWorkspaceEvent(std::string_view name, std::string_view nonce) {
  if (nonce.empty() || name.size() > kMaxWorkspaceEventBytes || !name.starts_with(kWorkspacePrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kWorkspacePrefix.size());
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    size_t colon = rest.find(':');
    if (i < 3) {
      if (colon == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    } else {
      // The last field may hold no raw colon, so one inside a pairing code has to arrive escaped.
      if (colon != std::string_view::npos) return std::nullopt;
      fields[i] = rest;
    }
  }
  if (fields[0] != nonce) return std::nullopt;
  std::string_view id = fields[1];
  // The id stays text and is echoed in the reply, so 32 digits cannot overflow a number.
  if (id.empty() || id.size() > 32) return std::nullopt;
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  WorkspaceEvent event{std::string(id), std::string(fields[2]), {}};
  if (event.action == "pair") {
    auto code = queryUnescape(fields[3]);
    // Prefix and length are checked on the decoded code. The limit includes the 14-byte prefix,
    // which leaves at most 114 bytes after it.
    if (!code || !code->starts_with(kPairingCodePrefix) || code->size() > kMaxPairingCodeBytes)
      return std::nullopt;
    event.code = std::move(*code);
    return event;
  }
  if (event.action == "choose" || event.action == "clear" || event.action == "status" ||
      event.action == "disconnect") {
    if (!fields[3].empty()) return std::nullopt;
    return event;
  }
  return std::nullopt;
}

json::object workspaceStateToJson(const WorkspaceState& state) {
  json::object o;
  o["state"] = state.State;
  o["device_id"] = state.DeviceID;
  o["owner_user_id"] = state.Owner;
  o["path"] = state.Path;
  if (state.Grant)
    o["grant"] = files::grantToJson(*state.Grant);
  else
    o["grant"] = nullptr;
  if (!state.Error.empty()) o["error"] = state.Error;
  return o;
}

// Builds a function that is called on the spot with three JSON literals. Quoting origin and nonce
// keeps any quote character in them from ending the string early. The "?." makes the call do
// nothing on a page that has not defined the reply function.
std::string workspaceReplyScript(std::string_view origin, std::string_view nonce,
                                 const json::object& answer) {
  std::string script =
      "(function(origin,nonce,result){if(location.origin===origin)"
      "window.__kestruneWorkspaceReply?.(nonce,result);})(";
  script += jsonQuote(origin);
  script += ',';
  script += jsonQuote(nonce);
  script += ',';
  script += toJson(answer);
  script += ')';
  return script;
}

// The nonce and server are copied from the same snapshot the event was parsed with, so that
// handle() can tell later whether the page is still the one that asked. An invalid event is
// dropped without a reply.
void Workspace::dispatchWorkspaceEvent(const std::string& name) {
  SessionSnapshot snap = session_.snapshot(kBindPage);
  auto event = parseWorkspaceEvent(name, snap.nonce);
  if (!event || snap.url.empty()) return;
  app_.tasks().spawn([this, event = std::move(*event), nonce = snap.nonce,
                      root = snap.url](const Context& ctx) { handle(ctx, event, nonce, root); });
}

void Workspace::handle(const Context& ctx, const WorkspaceEvent& event, const std::string& nonce,
                       const std::string& root) {
  // The flag is cleared only after the reply has gone out, so that the page
  // never sees a second action start before it learnt how the first ended.
  struct Busy {
    std::atomic<bool>& flag;
    bool held = false;
    ~Busy() {
      // A task refused as busy never sets held, so it leaves the flag of the running action alone.
      if (held) flag.store(false);
    }
  } busy{busy_};

  std::string error;
  // "status" skips the flag and is answered even while a pairing or folder dialog is in progress.
  if (event.action != "status") {
    bool expected = false;
    // Test and set are one step, so two tasks cannot both find the flag clear.
    if (!busy_.compare_exchange_strong(expected, true)) {
      error = kWorkspaceBusy;
    } else {
      busy.held = true;
      error = performWorkspaceAction(ctx, nonce, root, event.action, event.code);
    }
  }

  // An answer for a page connection or server that is gone would reach the
  // wrong session, or no one.
  SessionSnapshot page;
  page.bound = kBindPage;
  page.nonce = nonce;
  page.url = root;
  session_.ifCurrent(page, [&](SessionState& s) {
    json::object answer;
    // The state is sent on failure too, so the page learns what still holds after a refused
    // action.
    if (!error.empty()) answer["error"] = error;
    answer["id"] = event.id;
    answer["state"] = workspaceStateToJson(workspaceStateLocked(s));
    std::string origin = s.pageOrigin();
    app_.executeInMain(origin, workspaceReplyScript(origin, nonce, answer));
  });
}

// Does not touch busy_ itself: handle() claims the flag first, and another caller has to keep
// actions from overlapping. An action not listed here, "status" included, does nothing and returns
// success.
std::string Workspace::performWorkspaceAction(const Context& ctx, const std::string& nonce,
                                              const std::string& root, const std::string& action,
                                              const std::string& code) {
  if (action == "pair" || action == "disconnect") return reconnect(ctx, nonce, root, action, code);
  if (action == "choose" || action == "clear") return changeDirectory(ctx, nonce, root, action);
  return {};
}

// Both actions begin by installing a fresh client; "disconnect" stops there and leaves it
// unpaired, while "pair" goes on to pair it and restore the account's directory. If pairing fails,
// the old client is already closed and the unpaired one stays in the session.
std::string Workspace::reconnect(const Context& ctx, const std::string& nonce,
                                 const std::string& root, const std::string& action,
                                 const std::string& code) {
  SessionSnapshot page;
  page.bound = kBindPage;
  page.nonce = nonce;
  page.url = root;
  std::shared_ptr<company::Client> client = app_.newClient(), replaced;
  // Stopping the runtime, swapping the client and resetting the workspace happen in one locked
  // step, so no other holder of the lock sees the new client with the old directory or grant.
  bool current = session_.ifCurrent(page, [&](SessionState& s) {
    app_.runtimeSupervisor().stopCompanyRuntimeLocked(s);
    replaced = s.replaceClient(client);
    s.resetWorkspace();
  });
  if (!current) return kSessionChanged;
  // The revocation and the wait for the old session's tasks happen without
  // the session's lock; nothing reaches the old client any more.
  if (replaced) replaced->Close(true);
  replaced.reset();
  if (action == "disconnect") return {};

  std::string host;
  if (auto name = app_.config().hostName()) host = *name;
  auto paired = client->Pair(ctx.withTimeout(app_.config().timings.pairing), root, code,
                             company::deviceName(host), company::kDevicePlatform);
  if (!paired) {
    logError("workspace pairing", paired.error());
    return kConnectionFailed;
  }

  // The new client, for this page connection: anything else and it was
  // replaced (and closed) meanwhile, or must be.
  SessionSnapshot mine;
  mine.bound = kBindClient | kBindNonceOnly;
  mine.client = client;
  mine.nonce = nonce;
  if (!session_.stillCurrent(mine)) {
    client->Close(true);
    return kSessionChanged;
  }
  company::Status status = client->Status();
  const auto& dataDir = app_.config().dataDir;
  // The record is keyed by server and owner, and the owner is read from the client's status, so
  // this lookup has to follow the pairing. An account without a record gets a default directory
  // here, recorded as authorised.
  auto saved = savedOrDefaultWorkspace(dataDir, root, status.OwnerUserID, currentWorkspacePlaces());
  std::string path = saved.path, error;
  std::shared_ptr<files::Grant> grant;
  // None of these failures fails the pairing: the text goes into workspaceError and is reported
  // within the state, while the action itself returns success. The path is kept as well, so the
  // page can show which directory was refused.
  if (saved.error) {
    error = saved.error->message();
  } else if (saved.path.empty()) {
    // The employee cleared the workspace earlier; it stays cleared.
  } else if (!workspaceRuntimeAuthorized(dataDir, root, status.OwnerUserID)) {
    error = kRuntimeAuthorizationRequired;
  } else if (auto allowed = checkGrantDirectory(saved.path, grantLimits(dataDir, app_.policy()));
             !allowed) {
    logError("grant workspace", allowed.error());
    error = kDirectoryUnavailable;
  } else {
    auto added =
        client->AddGrant(ctx.withTimeout(app_.config().timings.grant), saved.path, true, true);
    if (!added) {
      logError("grant workspace", added.error());
      error = kDirectoryUnavailable;
    } else {
      grant = std::make_shared<files::Grant>(std::move(*added));
    }
  }
  bool committed = session_.ifCurrent(mine, [&](SessionState& s) {
    s.workspacePath = path;
    s.workspaceError = error;
    s.grant = grant;
  });
  // Whoever replaced the client meanwhile closed it, grant and all.
  if (!committed) return kSessionChanged;
  return {};
}

// "choose" and "clear" share one course, told apart by path: "clear" leaves it empty, which skips
// the dialog and the grant and saves an empty, unauthorised record. A later reconnect() reads that
// record as a cleared workspace and makes no new default.
std::string Workspace::changeDirectory(const Context& ctx, const std::string& nonce,
                                       const std::string& root, const std::string& action) {
  SessionSnapshot snap = session_.snapshot(kBindPage | kBindClient);
  // The snapshot is taken when the action starts, so it may already belong to a newer page than
  // the one that sent the event.
  if (snap.nonce != nonce || snap.url != root) return kSessionChanged;
  std::shared_ptr<company::Client> client = snap.client;
  if (!client || client->Status().State != "online") return kDeviceOffline;

  std::string path;
  if (action == "choose") {
    shell::Application* application = app_.application();
    if (!application) return kDirectoryUnavailable;
    const char* title =
        app_.store().get().Locale == "en" ? kChooseWorkspaceTitleEn : kChooseWorkspaceTitleZh;
    // No lock while the employee looks at the dialog: the session may change
    // meanwhile, which the checks below catch.
    auto chosen = application->chooseFolder(title, app_.mainWindow());
    if (!chosen) {
      logError("choose workspace folder", chosen.error());
      return kDirectoryUnavailable;
    }
    // An empty choice must end here as a success without changes; further down an empty path would
    // clear the workspace.
    if (chosen->empty()) return {};
    path = std::move(*chosen);
    // The same directories stay out of reach as for the device panel's grants.
    auto limits = grantLimits(app_.config().dataDir, app_.policy());
    if (auto allowed = checkGrantDirectory(path, limits); !allowed) {
      logError("choose workspace folder", allowed.error());
      return kDirectoryUnavailable;
    }
  }

  if (!session_.stillCurrent(snap)) return kSessionChanged;
  // The first status may be long out of date once the dialog closes, and this one also supplies
  // the owner for the record.
  company::Status status = client->Status();
  if (status.State != "online") return kDeviceOffline;
  Context grantCtx = ctx.withTimeout(app_.config().timings.grant);
  std::shared_ptr<files::Grant> grant;
  // The grant is published and the record saved without the session's lock;
  // the change is committed only if the session is still the one they were
  // made for, and undone otherwise.
  if (!path.empty()) {
    auto added = client->AddGrant(grantCtx, path, true, true);
    if (!added) {
      logError("grant workspace", added.error());
      return kDirectoryUnavailable;
    }
    grant = std::make_shared<files::Grant>(std::move(*added));
  }
  auto undo = [&] {
    if (grant) (void)client->RevokeGrant(grantCtx, grant->ID);
  };
  // AddGrant() may take a while. Checking again before the save means that a session change
  // noticed here leaves the recorded directory as it was.
  if (!session_.stillCurrent(snap)) {
    undo();
    return kSessionChanged;
  }
  if (auto saved = saveWorkspace(app_.config().dataDir, root, status.OwnerUserID, path); !saved) {
    logError("save workspace record", saved.error());
    undo();
    return kSaveFailed;
  }
  std::shared_ptr<files::Grant> previous;
  bool committed = session_.ifCurrent(snap, [&](SessionState& s) {
    // The runtime works in the workspace: it must not outlive the change.
    app_.runtimeSupervisor().stopCompanyRuntimeLocked(s);
    previous = std::move(s.grant);
    s.workspacePath = path;
    // The grant is moved only inside the callback, so when the commit is refused undo() still
    // holds it and can revoke it.
    s.grant = std::move(grant);
    s.workspaceError.clear();
  });
  if (!committed) {
    undo();
    return kSessionChanged;
  }
  // The old grant is revoked only after the new state is in place, so an attempt that failed
  // earlier leaves the previous directory granted.
  if (previous) (void)client->RevokeGrant(grantCtx, previous->ID);
  return {};
}

bool Workspace::busy() const { return busy_.load(); }

// The caller must hold the session's lock, because client, path, grant and error are read
// together. Without a client the status fields keep their default values.
WorkspaceState Workspace::workspaceStateLocked(const SessionState& s) {
  WorkspaceState state;
  company::Status status;
  if (s.client) status = s.client->Status();
  state.State = status.State;
  state.DeviceID = status.DeviceID;
  state.Owner = status.OwnerUserID;
  state.Path = s.workspacePath;
  state.Grant = s.grant;
  state.Error = s.workspaceError;
  return state;
}

}  // namespace kestrune::app
