// The company session: which server the desktop works for, its client, the
// local UI server, the page connection (nonce), the workspace and its grant,
// and the local runtime with its epoch. One object owns these fields and the
// lock that guards them, so that "is this still the session I started with?"
// is asked in one way everywhere.
//
// The pattern every unit follows: take a snapshot (binding the aspects the
// operation depends on), release the lock, do the slow part (network, a
// dialog, the disk), then commit through ifCurrent(), which re-takes the lock
// and runs the commit only when nothing bound has changed since.
//
// The lock is held only for reads and writes of these fields, the posting of
// page scripts (which the framework queues), and the client's own short lock
// (Status(), RuntimeIdentity()); never for network or file I/O, a dialog or a
// join. Lock order: this lock → the client's lock; this lock → the App's
// navigation lock (a leaf) through the publish callback; this lock → the
// settings store's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"

namespace kestrune::company {
class Client;
}
namespace kestrune::files {
struct Grant;
}
namespace kestrune::localui {
class CompanyUIHost;
struct StartOptions;
}
namespace kestrune::runtime {
class Process;
}

namespace kestrune::app {

// The aspects of the session that an operation depends on.
enum Bind : unsigned {
  kBindPage = 1u << 0,       // the page connection (nonce) and the server address
  kBindClient = 1u << 1,     // the very client object
  kBindPath = 1u << 2,       // the workspace path
  kBindGranted = 1u << 3,    // the workspace still has a grant
  kBindEpoch = 1u << 4,      // the runtime epoch (no stop since)
  kBindRuntime = 1u << 5,    // the very runtime process
  kBindNonceOnly = 1u << 6,  // the nonce, whatever the address
};

// The fields, as the lock guards them. Units see them only inside
// CompanySession's callbacks, with the lock held.
struct SessionState {
  std::shared_ptr<company::Client> client;
  std::string url;  // the company server root, empty when unknown
  std::string nonce;
  std::string workspacePath;
  std::shared_ptr<files::Grant> grant;
  std::string workspaceError;
  std::shared_ptr<runtime::Process> runtime;
  std::set<std::string> artifacts;
  std::uint64_t epoch = 0;
  std::string uiOrigin;  // the running local UI server's origin, empty when none runs

  // Forgets the workspace: path, grant and error (the grant itself stays
  // with the client, which the caller replaces or closes).
  void resetWorkspace();
  // Puts next in place of the client; returns the one replaced, which the
  // caller closes after releasing the lock.
  std::shared_ptr<company::Client> replaceClient(std::shared_ptr<company::Client> next);
  // The origin the web workspace's page has: the local UI server's when one
  // runs, else the server address.
  std::string pageOrigin() const;
};

// A copy of the session's fields taken under the lock.
struct SessionSnapshot {
  unsigned bound = 0;
  std::shared_ptr<company::Client> client;
  std::string url;
  std::string nonce;
  std::string workspacePath;
  std::shared_ptr<files::Grant> grant;
  std::string workspaceError;
  std::shared_ptr<runtime::Process> runtime;
  std::uint64_t epoch = 0;
  std::string pageOrigin;
};

class CompanySession {
 public:
  // publish runs under the lock whenever the server or the local UI server
  // changes (publishLocked), so that what the main window may show follows.
  explicit CompanySession(std::function<void(const SessionState&)> publish);
  ~CompanySession();
  CompanySession(const CompanySession&) = delete;
  CompanySession& operator=(const CompanySession&) = delete;

  SessionSnapshot snapshot(unsigned bind = 0) const;
  // True while every aspect the snapshot bound is unchanged.
  bool stillCurrent(const SessionSnapshot& snap) const;

  // Runs fn(state) under the lock when the snapshot is still current; false
  // (without running fn) when it is not.
  template <class F>
  bool ifCurrent(const SessionSnapshot& snap, F&& fn) {
    std::lock_guard lock(mu_);
    if (!currentLocked(snap)) return false;
    fn(state_);
    return true;
  }

  // Runs fn(state) under the lock: for changes that depend on nothing read
  // before (replacing the client, resetting the page connection, stopping).
  template <class F>
  decltype(auto) update(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

  // Republishes the workspace origin; caller holds the lock (inside update).
  void publishLocked();

  // The local UI server's boot address for root (started or replaced as
  // needed). Starting and stopping it (reading the archive, binding a port,
  // joining its threads) happen under a lock of their own, not the
  // session's, which only takes the new origin.
  Result<std::string> uiEntry(const std::string& root, const std::string& fragment,
                              const std::string& locale,
                              const std::function<Result<std::string>()>& readArchive,
                              const std::filesystem::path& recordsDir,
                              const localui::StartOptions& options);
  // Stops the local UI server; with an origin, only while that one runs.
  void closeUI(const std::string& origin = {});

  // Observers.
  std::string url() const;
  std::shared_ptr<company::Client> client() const;
  std::string nonce() const;
  std::string uiOrigin() const;
  std::string pageOrigin() const;

 private:
  bool currentLocked(const SessionSnapshot& snap) const;

  mutable std::mutex mu_;
  SessionState state_;
  std::mutex uiMu_;  // ui_: one start or stop at a time; taken before mu_, never under it
  std::unique_ptr<localui::CompanyUIHost> ui_;
  std::function<void(const SessionState&)> publish_;
};

}  // namespace kestrune::app
