/*
 * Reports kernel confinement of tasks as unsupported: the support query and prepare give the same
 * reason text, so no Confinement comes from prepare, and applyToSelf returns an error number.
 */
#include "platform/confinement.h"

namespace kestrune::platform {

namespace {
constexpr const char* kUnavailable =
    "kernel confinement of local tasks is not available on Windows yet";
}

ConfinementSupport confinementSupport() { return {false, 0, kUnavailable}; }

void simulateConfinementUnavailable(bool) {}

Result<std::shared_ptr<const Confinement>> Confinement::prepare(
    const std::vector<ConfinementRule>&) {
  return fail(kUnavailable);
}

Confinement::~Confinement() = default;

int Confinement::applyToSelf() const noexcept { return 38; /* ENOSYS */ }

}  // namespace kestrune::platform
