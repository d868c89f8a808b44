// The organisation's policy as the system holds it: a file under /etc on
// Linux, a registry key under HKEY_LOCAL_MACHINE\Software\Policies on
// Windows. Either counts only where an ordinary user cannot have written it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune::platform {

// One value of a registry key.
struct PolicyValue {
  enum class Kind { Text, Number, TextList };
  std::string name;
  Kind kind = Kind::Text;
  std::string text;
  std::int64_t number = 0;
  std::vector<std::string> texts;
};

// What a policy source holds. A file gives its bytes; a registry key its
// values.
struct PolicyContent {
  bool present = false;
  bool fromValues = false;
  std::string document;
  std::vector<PolicyValue> values;
};

// Where the installed program reads its policy: "/etc/kestrune/policy.json",
// or "HKEY_LOCAL_MACHINE\Software\Policies\kestrune".
std::string defaultPolicyLocation();

// Reads the policy at location: on Linux a file path, which counts only when
// the file and every directory above it are owned by root and writable by
// nobody else (no link on the way); on Windows a key path that begins with
// "HKEY_LOCAL_MACHINE\". Nothing there is no policy (present false); a
// source that exists but cannot be trusted or read is an error naming why.
Result<PolicyContent> readManagedPolicy(const std::string& location);

}  // namespace kestrune::platform
