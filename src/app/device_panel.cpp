/*
 * Publishes the company-device controls to the pages as named operations and carries them out
 * against the company client. Each handler unpacks JSON arguments by position, calls the member
 * function that does the work and turns its result back into JSON or an error. Operations that
 * touch the pairing, grants or results first pass requireCompanyPanel; asking for the mode and
 * showing windows is open to other windows too. The current client and address live in the shared
 * CompanySession, so an operation takes them from there at its start and keeps nothing of its own
 * between calls.
 */
#include "app/device_panel.h"

#include "app/app.h"
#include "app/company_session.h"
#include "app/grant_limits.h"
#include "app/local_task_isolation.h"
#include "app/login_flow.h"
#include "app/operation_args.h"
#include "app/runtime_supervisor.h"
#include "company/client.h"
#include "files/files.h"

namespace kestrune::app {

namespace {

// Turns a result without a value into the JSON form the operations return: success becomes null
// and the error passes through unchanged.
Result<json::value> done(const Result<void>& r) {
  if (!r) return fail(r.error());
  return json::value(nullptr);
}

}  // namespace

// The handlers registered here capture this, so the panel has to outlive any call the app can
// still make to them.
DevicePanel::DevicePanel(App& app, CompanySession& session) : app_(app), session_(session) {
  registerOperations();
}

void DevicePanel::registerOperations() {
  using Args = const json::array&;
  using Call = const shell::CallContext&;
  app_.addOperation("GetCompanyMode", [this](Args, Call) {
    return Result<json::value>(json::value(GetCompanyMode()));
  });
  app_.addOperation("SupportsLocalMode",
                    [](Args, Call) { return Result<json::value>(json::value(false)); });
  app_.addOperation("UseLocalMode", [this](Args, Call call) -> Result<json::value> {
    // Both outcomes are failures. The gate only decides which text the caller sees: another window
    // is told to use the device panel, the panel itself that local mode is unavailable.
    if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
    return fail(kLocalModeUnavailable);
  });
  app_.addOperation("ConfigureCompany", [this](Args args, Call call) -> Result<json::value> {
    auto root = ConfigureCompany(call, stringArg(args, 0));
    if (!root) return fail(root.error());
    return json::value(*root);
  });
  app_.addOperation("ShowCompany", [this](Args, Call) {
    ShowCompany();
    return Result<json::value>(json::value(nullptr));
  });
  app_.addOperation("ShowDevicePanel", [this](Args, Call) {
    ShowDevicePanel();
    return Result<json::value>(json::value(nullptr));
  });
  app_.addOperation("PairCompany", [this](Args args, Call call) {
    return done(PairCompany(call, stringArg(args, 0)));
  });
  app_.addOperation("CompanyStatus", [this](Args, Call call) -> Result<json::value> {
    auto status = CompanyStatus(call);
    if (!status) return fail(status.error());
    json::object out = company::statusToJson(*status);
    // The key is left out altogether when there is nothing to report, so a reader of the status
    // must cope with its absence.
    if (auto isolation = isolationStatus(app_.store().get().localTaskIsolation); !isolation.empty())
      out["local_isolation"] = std::move(isolation);
    return json::value(std::move(out));
  });
  app_.addOperation("DisconnectCompany",
                    [this](Args, Call call) { return done(DisconnectCompany(call)); });
  app_.addOperation("CompanyGrants", [this](Args, Call call) -> Result<json::value> {
    auto grants = CompanyGrants(call);
    if (!grants) return fail(grants.error());
    json::array out;
    for (const auto& g : *grants) out.push_back(files::grantToJson(g));
    return json::value(std::move(out));
  });
  app_.addOperation("AddCompanyDirectory", [this](Args args, Call call) -> Result<json::value> {
    // Argument 0 is writable and argument 1 is allowCompany. Both are plain booleans, so swapping
    // them would compile and silently exchange the two permissions.
    auto grant = AddCompanyDirectory(call, boolArg(args, 0), boolArg(args, 1));
    if (!grant) return fail(grant.error());
    return json::value(files::grantToJson(*grant));
  });
  app_.addOperation("RevokeCompanyDirectory", [this](Args args, Call call) {
    return done(RevokeCompanyDirectory(call, stringArg(args, 0)));
  });
  app_.addOperation("CompanyResults", [this](Args, Call call) -> Result<json::value> {
    auto results = CompanyResults(call);
    if (!results) return fail(results.error());
    json::array out;
    for (const auto& r : *results) out.push_back(files::fileResultToJson(r));
    return json::value(std::move(out));
  });
  app_.addOperation("RevealCompanyResult", [this](Args args, Call call) {
    return done(RevealCompanyResult(call, stringArg(args, 0)));
  });
}

Result<void> DevicePanel::requireCompanyPanel(const shell::CallContext& call) {
  // The window handles never change after start-up: no lock needed.
  shell::Window* panel = app_.devicePanelWindow();
  // Compares the window itself, not its name. The null test matters: without it, a call that
  // carries no window would match a panel that does not exist.
  if (panel && call.window == panel) return {};
  return fail(kDevicePanelRequired);
}

std::string DevicePanel::GetCompanyMode() { return app_.companyURL(); }

// The steps run from cheap to lasting: the gate, the policy, the server check over a fresh client,
// then the selection. A failure in any of the checks returns before selectCompany, so the company
// in use stays as it was.
Result<std::string> DevicePanel::ConfigureCompany(const shell::CallContext& call,
                                                  const std::string& address) {
  if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
  if (auto r = app_.policy().usable(); !r) return fail(r.error());
  // The policy judges the address before CheckServer runs, so a server it refuses is never
  // contacted.
  if (auto r = app_.policy().checkServer(address); !r) return fail(r.error());
  auto client = app_.newClient();
  auto root = client->CheckServer(call.ctx, address);
  if (!root) return fail(root.error());
  // From here on the root that CheckServer returned is used, not the address as typed; the caller
  // receives that same root.
  if (auto r = selectCompany(*root, std::move(client)); !r) return fail(r.error());
  app_.showWindow();
  if (shell::Window* panel = app_.devicePanelWindow()) panel->hide();
  return *root;
}

Result<void> DevicePanel::selectCompany(const std::string& root,
                                        std::shared_ptr<company::Client> client) {
  // The sign-in page is shown only once the company has been remembered; on an error the login
  // view is left alone.
  if (auto r = app_.login().rememberCompany(root, std::move(client), false); !r) return r;
  app_.login().showLogin(false);
  return {};
}

void DevicePanel::ShowCompany() {
  app_.showWindow();
  app_.HideSettings();
  app_.login().showLogin(true);
}

void DevicePanel::ShowDevicePanel() {
  shell::Window* panel = app_.devicePanelWindow();
  if (!panel) return;
  panel->show();
  panel->focus();
}

// Each operation takes the client (and address) it works with from a
// snapshot and talks to it without the session's lock: a handshake, a
// revocation or a grant's publication waits on the network, and the client
// orders its own calls.
Result<void> DevicePanel::PairCompany(const shell::CallContext& call, const std::string& code) {
  if (auto gate = requireCompanyPanel(call); !gate) return gate;
  // One snapshot supplies both client and address, so a server switch in between cannot pair one
  // server's client with the other's address.
  SessionSnapshot snap = session_.snapshot();
  std::string host;
  // A missing host name does not stop the pairing: host stays empty and deviceName gets the empty
  // string.
  if (auto name = app_.config().hostName()) host = *name;
  return snap.client->Pair(call.ctx, snap.url, code, company::deviceName(host),
                           company::kDevicePlatform);
}

Result<company::Status> DevicePanel::CompanyStatus(const shell::CallContext& call) {
  if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
  return session_.client()->Status();
}

Result<void> DevicePanel::DisconnectCompany(const shell::CallContext& call) {
  if (auto gate = requireCompanyPanel(call); !gate) return gate;
  // The runtime is stopped and the client picked out in one update, so both belong to the same
  // session state. The client is handed out because closing it must wait until the update is over.
  auto client = session_.update([&](SessionState& s) {
    app_.runtimeSupervisor().stopCompanyRuntimeLocked(s);
    return s.client;
  });
  client->Close(true);
  return {};
}

Result<std::vector<files::Grant>> DevicePanel::CompanyGrants(const shell::CallContext& call) {
  if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
  return session_.client()->Grants();
}

Result<files::Grant> DevicePanel::AddCompanyDirectory(const shell::CallContext& call, bool writable,
                                                      bool allowCompany) {
  if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
  // Taken before the dialog opens, as the record of which client the employee is choosing a
  // directory for; stillCurrent compares against it later.
  SessionSnapshot snap = session_.snapshot(kBindClient);
  shell::Application* application = app_.application();
  if (!application) return fail("application is not ready");
  const char* title =
      app_.store().get().Locale == "en" ? kAddDirectoryTitleEn : kAddDirectoryTitleZh;
  // No lock while the dialog is open; the client is compared afterwards, so
  // that a directory chosen for one server is never granted to another.
  auto chosen = application->chooseFolder(title, app_.devicePanelWindow());
  if (!chosen) return fail(chosen.error());
  // Cancelling counts as success with an empty grant, so callers tell it apart by the missing id
  // and not by an error.
  if (chosen->empty()) return files::Grant{};
  if (auto r = app_.policy().usable(); !r) return fail(r.error());
  // With the data directory /srv/k, choosing /srv/k/logs is refused, because its path relative to
  // the data directory is "logs" and so lies beneath it. A directory that cannot be resolved
  // passes here and is left for AddGrant to report.
  if (auto r = checkGrantDirectory(*chosen, grantLimits(app_.config().dataDir, app_.policy())); !r)
    return fail(r.error());
  // If the dialog opened for server A and the session moved to B meanwhile, the choice is dropped
  // and the employee has to select again.
  if (!session_.stillCurrent(snap)) return fail(kServerChangedSelectAgain);
  // A client replaced while the grant is published is closed by whoever
  // replaced it, which forgets its grants.
  return snap.client->AddGrant(call.ctx, *chosen, writable, allowCompany);
}

Result<void> DevicePanel::RevokeCompanyDirectory(const shell::CallContext& call,
                                                 const std::string& id) {
  if (auto gate = requireCompanyPanel(call); !gate) return gate;
  return session_.client()->RevokeGrant(call.ctx, id);
}

Result<std::vector<files::FileResult>> DevicePanel::CompanyResults(const shell::CallContext& call) {
  if (auto gate = requireCompanyPanel(call); !gate) return fail(gate.error());
  return session_.client()->Results();
}

Result<void> DevicePanel::RevealCompanyResult(const shell::CallContext& call,
                                              const std::string& operationID) {
  if (auto gate = requireCompanyPanel(call); !gate) return gate;
  // The page supplies only an operation id; the path to reveal comes from the client's own record,
  // and an id it cannot resolve ends here with its error.
  auto found = session_.client()->ResultPath(operationID);
  if (!found) return fail(found.error());
  // The file manager is started without any lock: how long the system takes
  // to answer must not hold up the company session.
  return app_.config().revealFile(found->string());
}

}  // namespace kestrune::app
