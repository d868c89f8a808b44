// The organisation's policy: what IT fixes for every employee's desktop (the
// company server, remember-me, which folders may be granted, local tasks,
// the journal's retention, start at login). Read once at start from a place
// only an administrator can write; a policy that exists but cannot be used
// makes the desktop refuse to sign in rather than run unmanaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::platform {
struct PolicyContent;
struct PolicyValue;
}  // namespace kestrune::platform

namespace kestrune::app {

// What every setting the policy fixes shows, and what refuses a change of it.
inline constexpr const char* kManagedByOrganization = "由组织管理 / Managed by your organization";
// The page's runtime calls while the policy turns local tasks off.
inline constexpr const char* kLocalTasksDisabled = "组织策略已停用本机任务；如需使用请联系管理员。";
// ... and while it requires isolating them where this computer cannot.
inline constexpr const char* kIsolationUnavailable =
    "组织策略要求隔离本机任务，但这台电脑无法隔离；本机任务不可用，请联系管理员。";

struct Policy {
  std::optional<std::string> companyUrl;  // a normalised server root
  std::optional<bool> allowRemember;
  std::optional<std::vector<std::filesystem::path>> grantRoots;  // absolute, "~" expanded
  std::optional<std::vector<std::filesystem::path>> denyGrantPaths;
  std::optional<bool> localTasks;
  std::optional<std::string> localTaskIsolation;  // "required" or "default"
  std::optional<bool> notifyAgentWrites;
  std::optional<std::int64_t> journalRetentionDays;  // 1 to kMaxPolicyRetentionDays
  std::optional<bool> autostart;
};

inline constexpr std::int64_t kMaxPolicyRetentionDays = 36500;

// The keys of a policy document, in the order they are listed.
const std::vector<std::string_view>& policyKeys();

// Validates a policy object; the first unknown key, wrong type or bad value
// is the error. home expands a leading "~" of a path (empty: "~" is an error).
Result<Policy> parsePolicy(const json::object& document, const std::filesystem::path& home);
// The same for the text of a policy file: not JSON, or not an object, is an error.
Result<Policy> parsePolicyText(std::string_view text, const std::filesystem::path& home);
// A registry key's values as the policy object they stand for: DWORD 0 and 1
// are the booleans of boolean keys, multi-strings the arrays.
json::object policyObjectFromValues(const std::vector<platform::PolicyValue>& values);
// The policy's values as they are in force, keys in list order.
json::object policyToJson(const Policy& policy);

// The policy this desktop runs with.
struct PolicyState {
  std::string source;                // where it was read from
  bool present = false;              // something is there
  std::optional<std::string> error;  // it is there but cannot be used: the first reason
  Policy policy;

  bool invalid() const { return error.has_value(); }
  // The settings (by their key in the settings record) that the policy
  // fixes, with the values it fixes them to.
  json::object lockedSettings() const;
  // Sign-in, grants and local tasks are refused while the policy is invalid.
  Result<void> usable() const;
  // Refuses a server address (as typed) other than the one the policy fixes.
  Result<void> checkServer(std::string_view address) const;
  bool rememberAllowed() const { return policy.allowRemember.value_or(true); }
  bool localTasksAllowed() const;
  bool isolationRequired() const;
  // The retention of write receipts in force: configured, but not below the
  // policy's minimum (0, keeping every receipt, is above any minimum).
  std::int64_t journalRetentionDays(std::int64_t configured) const;
  // The text pages and the log show for an invalid policy, naming its source.
  std::string errorText() const;
};

// The state for what a source gave.
PolicyState policyState(std::string source, const Result<platform::PolicyContent>& content,
                        const std::filesystem::path& home);
// Reads the policy at location; empty means the installed program's own.
PolicyState loadPolicy(const std::string& location = {});

// For pages: "managed" (the keys the policy fixes, when there are any) and,
// when the policy is invalid, "policyError" (its text), added to a settings
// record.
void addPolicyView(json::object& settingsJson, const PolicyState& state);

// What `kestrune --policy` prints: the source, whether a policy is in force,
// its keys and values or the error. The process's exit status.
int printPolicy(std::ostream& out, const std::string& location = {});

}  // namespace kestrune::app
