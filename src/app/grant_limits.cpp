#include "app/grant_limits.h"

#include "app/policy.h"
#include "app/texts.h"
#include "files/path_checks.h"
#include "platform/paths.h"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

// Links resolved where the path exists, so that a link to a protected
// directory is the protected directory.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The path of inner below outer ("." when equal); nullopt when inner is not
// at or beneath outer.
std::optional<fs::path> below(const fs::path& inner, const fs::path& outer) {
  fs::path rel = inner.lexically_relative(outer);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

std::string shown(fs::path p) { return p.make_preferred().string(); }

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += shown(p);
  }
  return out;
}

}  // namespace

GrantLimits grantLimits(const fs::path& dataDir, const PolicyState& policy) {
  GrantLimits limits;
  if (!dataDir.empty()) limits.ownData.push_back(fs::absolute(dataDir));
  if (auto config = platform::userConfigDir()) limits.ownData.push_back(*config / "kestrune");
  if (auto home = platform::homeDir()) {
    limits.secrets.push_back(*home / ".ssh");
    limits.secrets.push_back(*home / ".gnupg");
  }
  limits.roots = policy.policy.grantRoots;
  if (policy.policy.denyGrantPaths) limits.denied = *policy.policy.denyGrantPaths;
  return limits;
}

Result<void> checkGrantDirectory(const fs::path& chosen, const GrantLimits& limits) {
  std::error_code ec;
  fs::path dir = fs::canonical(chosen, ec);
  if (ec) return {};
  if (dir == dir.root_path()) return fail(bilingualText("grant.root", {}));

  for (const auto& raw : limits.ownData) {
    fs::path own = resolved(raw);
    if (below(dir, own)) return fail(bilingualText("grant.protected", {shown(own)}));
    // Through a hidden name the file tools cannot go, so the home directory
    // stays grantable while the data directory is its ".kestrune".
    if (auto rel = below(own, dir); rel && files::relativePath(rel->generic_string(), false))
      return fail(bilingualText("grant.contains", {shown(own)}));
  }
  for (const auto& raw : limits.secrets) {
    fs::path secret = resolved(raw);
    if (below(dir, secret)) return fail(bilingualText("grant.protected", {shown(secret)}));
  }
  for (const auto& raw : limits.denied) {
    fs::path denied = resolved(raw);
    if (below(dir, denied) || below(denied, dir))
      return fail(bilingualText("grant.denied", {shown(denied)}));
  }
  if (limits.roots) {
    bool inside = false;
    for (const auto& root : *limits.roots) inside = inside || below(dir, resolved(root));
    if (!inside) return fail(bilingualText("grant.outside_roots", {joined(*limits.roots)}));
  }
  return {};
}

}  // namespace kestrune::app
