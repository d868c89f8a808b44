#include "platform/single_instance.h"

namespace kestrune::platform {

namespace {

// No hand-over on Windows yet: each process is its own desktop.
class NoInstanceLock : public InstanceLock {
 public:
  void serve(std::function<void(std::string_view)>) override {}
};

}  // namespace

Result<InstanceClaim> claimInstance(const std::filesystem::path&) {
  return InstanceClaim{std::make_unique<NoInstanceLock>()};
}

Result<bool> askRunningInstance(const std::filesystem::path&, std::string_view,
                                std::chrono::milliseconds) {
  return fail("hand-over to a running desktop is not available on Windows");
}

}  // namespace kestrune::platform
