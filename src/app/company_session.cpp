/*
 * Keeps one SessionState behind a mutex and hands out copies of it, so that slow work can run
 * unlocked and be compared with the live fields afterwards. A second mutex puts starts and stops
 * of the local UI server in sequence. uiEntry and closeUI take that one first and the state lock
 * inside it, just long enough to change the origin and publish it.
 */
#include "app/company_session.h"

#include "company/client.h"
#include "files/files.h"
#include "localui/company_ui_host.h"
#include "runtime/process.h"

namespace kestrune::app {

void SessionState::resetWorkspace() {
  workspacePath.clear();
  workspaceError.clear();
  grant.reset();
}

std::shared_ptr<company::Client> SessionState::replaceClient(
    std::shared_ptr<company::Client> next) {
  // Moved out rather than overwritten, so that dropping the last reference cannot run the old
  // client's destructor here, under the lock.
  auto previous = std::move(client);
  client = std::move(next);
  return previous;
}

std::string SessionState::pageOrigin() const { return uiOrigin.empty() ? url : uiOrigin; }

CompanySession::CompanySession(std::function<void(const SessionState&)> publish)
    : ui_(std::make_unique<localui::CompanyUIHost>()), publish_(std::move(publish)) {}

CompanySession::~CompanySession() {
  std::lock_guard lock(uiMu_);
  ui_->close();
}

Result<std::string> CompanySession::uiEntry(const std::string& root, const std::string& fragment,
                                            const std::string& locale,
                                            const std::function<Result<std::string>()>& readArchive,
                                            const std::filesystem::path& recordsDir,
                                            const localui::StartOptions& options) {
  std::lock_guard ui(uiMu_);
  auto entry = ui_->entry(root, fragment, locale, readArchive, recordsDir, options);
  auto* server = ui_->current();
  std::lock_guard lock(mu_);
  // Follows the server that is current now, whether or not entry succeeded; with none running the
  // origin becomes empty and pageOrigin falls back to url.
  state_.uiOrigin = server ? server->origin() : std::string();
  publishLocked();
  return entry;
}

void CompanySession::closeUI(const std::string& origin) {
  std::lock_guard ui(uiMu_);
  auto* server = ui_->current();
  if (!server || (!origin.empty() && server->origin() != origin)) return;
  {
    // The origin goes first, so that nothing is sent to a server that stops.
    std::lock_guard lock(mu_);
    state_.uiOrigin.clear();
    publishLocked();
  }
  // Runs with mu_ released but uiMu_ still held: readers of the session do not wait for the stop,
  // and no uiEntry can start a server in between.
  ui_->close();
}

SessionSnapshot CompanySession::snapshot(unsigned bind) const {
  std::lock_guard lock(mu_);
  SessionSnapshot snap;
  snap.bound = bind;
  snap.client = state_.client;
  snap.url = state_.url;
  snap.nonce = state_.nonce;
  snap.workspacePath = state_.workspacePath;
  snap.grant = state_.grant;
  snap.workspaceError = state_.workspaceError;
  snap.runtime = state_.runtime;
  snap.epoch = state_.epoch;
  // Goes to the state directly, because CompanySession::pageOrigin would lock mu_ a second time.
  snap.pageOrigin = state_.pageOrigin();
  return snap;
}

bool CompanySession::stillCurrent(const SessionSnapshot& snap) const {
  std::lock_guard lock(mu_);
  return currentLocked(snap);
}

// Compares only the bound aspects, so a snapshot bound to 0 is always current. Client and runtime
// compare by pointer; the snapshot's own reference keeps a new object from reusing the address.
// kBindGranted asks only that some grant exists, not that it is the same one.
bool CompanySession::currentLocked(const SessionSnapshot& snap) const {
  const unsigned b = snap.bound;
  if ((b & kBindPage) && (snap.nonce != state_.nonce || snap.url != state_.url)) return false;
  if ((b & kBindNonceOnly) && snap.nonce != state_.nonce) return false;
  if ((b & kBindClient) && snap.client != state_.client) return false;
  if ((b & kBindPath) && snap.workspacePath != state_.workspacePath) return false;
  if ((b & kBindGranted) && !state_.grant) return false;
  if ((b & kBindEpoch) && snap.epoch != state_.epoch) return false;
  if ((b & kBindRuntime) && snap.runtime != state_.runtime) return false;
  return true;
}

void CompanySession::publishLocked() {
  // The callback runs with mu_ held, so it must use the state it is given: calling url() or
  // another observer would lock mu_ again.
  if (publish_) publish_(state_);
}

std::string CompanySession::url() const {
  std::lock_guard lock(mu_);
  return state_.url;
}

std::shared_ptr<company::Client> CompanySession::client() const {
  std::lock_guard lock(mu_);
  return state_.client;
}

std::string CompanySession::nonce() const {
  std::lock_guard lock(mu_);
  return state_.nonce;
}

std::string CompanySession::uiOrigin() const {
  std::lock_guard lock(mu_);
  return state_.uiOrigin;
}

std::string CompanySession::pageOrigin() const {
  std::lock_guard lock(mu_);
  return state_.pageOrigin();
}

}  // namespace kestrune::app
