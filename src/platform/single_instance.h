// One desktop per data directory. The first process to start on a data
// directory holds its instance lock for as long as it runs; a later start on
// the same directory finds the lock taken and hands its request (show the
// main window) to the holder instead of running a desktop of its own.
//
// Linux: an advisory lock (flock) on "kestrune.lock" in the data directory,
// mode 0600; the kernel drops it when the holder dies however it dies, so a
// crash leaves nothing that blocks the next start. Requests travel over an
// abstract local socket named after the data directory; both ends check the
// other's user id (SO_PEERCRED), so another user can neither ask nor answer.
// Windows: not available yet; every process runs as the holder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts answering requests of later starts, each on a thread of the
  // lock's own: onRequest gets the request's text. Requests that arrived
  // since the lock was taken are answered then.
  virtual void serve(std::function<void(std::string_view request)> onRequest) = 0;
};

struct InstanceClaim {
  // Set when this process now holds the data directory's lock.
  std::unique_ptr<InstanceLock> lock;
};

// Takes the data directory's lock (creating the directory, 0700, when it is
// missing). A lock held by another process is not an error: the claim comes
// back without one.
Result<InstanceClaim> claimInstance(const std::filesystem::path& dataDir);

// Hands a request to the process holding dataDir's lock and waits up to
// timeout for its acknowledgement: true when it acknowledged, false when the
// request was delivered but no acknowledgement came in time (the holder is
// still starting). Fails when no holder can be reached.
Result<bool> askRunningInstance(const std::filesystem::path& dataDir, std::string_view request,
                                std::chrono::milliseconds timeout);

}  // namespace kestrune::platform
