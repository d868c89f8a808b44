// Which directories may be granted to the company's agents at all. Some
// never may, policy or not: the desktop's own data directory (its web
// storage holds a remembered sign-in), the folder of the write journal, the
// employee's SSH and GnuPG keys and the system's root. The organisation's
// policy can narrow that further.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kestrune::app {

struct PolicyState;

struct GrantLimits {
  // Never granted, nor anything beneath them; nor a directory from which
  // the file tools could reach them.
  std::vector<std::filesystem::path> ownData;
  // Never granted, nor anything beneath them.
  std::vector<std::filesystem::path> secrets;
  // The organisation's: a grant lies at or beneath one of these (unset: anywhere).
  std::optional<std::vector<std::filesystem::path>> roots;
  // The organisation's: never granted, nor beneath, nor containing them.
  std::vector<std::filesystem::path> denied;
};

// The limits of this desktop: the data directory given, the per-user
// configuration directory's "kestrune" folder, ~/.ssh and ~/.gnupg, and the
// policy's.
GrantLimits grantLimits(const std::filesystem::path& dataDir, const PolicyState& policy);

// Refuses a directory the limits forbid, with the text the device panel shows.
// A directory that cannot be resolved passes: granting it reports why.
Result<void> checkGrantDirectory(const std::filesystem::path& chosen, const GrantLimits& limits);

}  // namespace kestrune::app
