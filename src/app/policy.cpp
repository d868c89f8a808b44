/*
 * Turns a policy document or a set of registry values into a checked Policy and answers the
 * questions the desktop asks of it. Registry values are first rebuilt as a JSON object, so both
 * sources pass through parsePolicy and obey the same rules. policyState wraps the outcome in a
 * PolicyState, where an error leaves the policy itself empty; the methods here that read policy
 * fields therefore test invalid() first. Pages receive the result through addPolicyView, the
 * command line through printPolicy.
 */
#include "app/policy.h"

#include <ostream>

#include "app/texts.h"
#include "company/client.h"
#include "platform/managed_policy.h"
#include "platform/paths.h"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

const char* typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "an integer";
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

Error wrongType(std::string_view key, const char* expected, const json::value& v) {
  return Error(std::string(key) + ": expected " + expected + ", found " + typeName(v));
}

Result<bool> boolValue(std::string_view key, const json::value& v) {
  if (!v.is_bool()) return fail(wrongType(key, "true or false", v));
  return v.get_bool();
}

// Tests the type first, then expands "~", and only then demands an absolute path, since a relative
// one would depend on the working directory. With home /home/u, "~/work/../docs/" becomes
// /home/u/docs. A form such as "~other/x" isn't expanded and so fails as not absolute. The index
// goes into the message, as in "grantRoots[2]".
Result<fs::path> pathValue(std::string_view key, std::size_t index, const json::value& v,
                           const fs::path& home) {
  std::string where = std::string(key) + "[" + std::to_string(index) + "]";
  if (!v.is_string()) return fail(wrongType(where, "a path", v));
  std::string text(v.get_string());
  if (text.empty()) return fail(where + ": empty path");
  fs::path path;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    if (home.empty()) return fail(where + ": \"~\" but the home directory is unknown");
    path = text.size() > 2 ? home / fs::path(text.substr(2)) : home;
  } else {
    path = fs::path(text);
  }
  if (!path.is_absolute()) return fail(where + ": not an absolute path");
  // Normalising works on the text alone: ".." is folded without asking the file system, so
  // symbolic links stay unresolved and the directory need not exist.
  path = path.lexically_normal();
  // "/srv/" and "/srv" are the same directory.
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path;
}

// One bad element fails the whole list. An empty array is valid and gives an empty vector, which
// in Policy differs from a key that was left out.
Result<std::vector<fs::path>> pathsValue(std::string_view key, const json::value& v,
                                         const fs::path& home) {
  if (!v.is_array()) return fail(wrongType(key, "an array of paths", v));
  std::vector<fs::path> out;
  const auto& items = v.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto path = pathValue(key, i, items[i], home);
    if (!path) return fail(path.error());
    out.push_back(std::move(*path));
  }
  return out;
}

json::array pathsJson(const std::vector<fs::path>& paths) {
  json::array out;
  for (const auto& p : paths) out.emplace_back(p.string());
  return out;
}

}  // namespace

const std::vector<std::string_view>& policyKeys() {
  static const std::vector<std::string_view> keys = {
      "companyUrl",        "allowRemember",        "grantRoots",
      "denyGrantPaths",    "localTasks",           "localTaskIsolation",
      "notifyAgentWrites", "journalRetentionDays", "autostart"};
  return keys;
}

// Starts from a Policy with nothing set and fills in one field per key, so a key that is absent
// stays nullopt and imposes nothing. Any error returns at once and discards the fields already
// filled: a policy is never applied in part. A JSON null counts as a wrong type, not as absence.
Result<Policy> parsePolicy(const json::object& document, const fs::path& home) {
  Policy p;
  for (const auto& [k, v] : document) {
    std::string_view key(k.data(), k.size());
    if (key == "companyUrl") {
      if (!v.is_string()) return fail(wrongType(key, "a server address", v));
      auto root = company::ServerAddress(std::string_view(v.get_string()));
      if (!root) return fail(root.error().wrap("companyUrl"));
      p.companyUrl = *root;
    } else if (key == "allowRemember") {
      auto b = boolValue(key, v);
      if (!b) return fail(b.error());
      p.allowRemember = *b;
    } else if (key == "grantRoots") {
      auto paths = pathsValue(key, v, home);
      if (!paths) return fail(paths.error());
      p.grantRoots = std::move(*paths);
    } else if (key == "denyGrantPaths") {
      auto paths = pathsValue(key, v, home);
      if (!paths) return fail(paths.error());
      p.denyGrantPaths = std::move(*paths);
    } else if (key == "localTasks") {
      auto b = boolValue(key, v);
      if (!b) return fail(b.error());
      p.localTasks = *b;
    } else if (key == "localTaskIsolation") {
      if (!v.is_string()) return fail(wrongType(key, "\"required\" or \"default\"", v));
      std::string mode(v.get_string());
      if (mode != "required" && mode != "default")
        return fail("localTaskIsolation: expected \"required\" or \"default\", found \"" + mode +
                    "\"");
      p.localTaskIsolation = mode;
    } else if (key == "notifyAgentWrites") {
      auto b = boolValue(key, v);
      if (!b) return fail(b.error());
      p.notifyAgentWrites = *b;
    } else if (key == "journalRetentionDays") {
      // The kind is tested before the conversion, so a double such as 30.0 is refused although its
      // value is whole. The message quotes a number itself but names only the type of anything
      // else.
      auto days = v.is_int64() || v.is_uint64() ? asInt64(v) : std::nullopt;
      if (!days || *days < 1 || *days > kMaxPolicyRetentionDays)
        return fail("journalRetentionDays: expected an integer from 1 to " +
                    std::to_string(kMaxPolicyRetentionDays) + ", found " +
                    (v.is_number() ? toJson(v) : std::string(typeName(v))));
      p.journalRetentionDays = *days;
    } else if (key == "autostart") {
      auto b = boolValue(key, v);
      if (!b) return fail(b.error());
      p.autostart = *b;
    } else {
      // A misspelt key must be an error; ignored, it would leave the restriction it was meant to
      // set silently out of force.
      return fail("unknown key \"" + std::string(key) + "\"");
    }
  }
  return p;
}

Result<Policy> parsePolicyText(std::string_view text, const fs::path& home) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error().wrap("not JSON"));
  if (!parsed->is_object()) return fail("not a JSON object");
  return parsePolicy(parsed->get_object(), home);
}

// Leaves the judgement to parsePolicy: names and types pass through unchecked, and a name that
// occurs twice keeps its last value.
json::object policyObjectFromValues(const std::vector<platform::PolicyValue>& values) {
  static const std::vector<std::string_view> booleans = {"allowRemember", "localTasks",
                                                         "notifyAgentWrites", "autostart"};
  json::object o;
  for (const auto& value : values) {
    json::value v;
    switch (value.kind) {
      case platform::PolicyValue::Kind::Text:
        v = json::string(value.text);
        break;
      case platform::PolicyValue::Kind::Number: {
        bool isBool = std::find(booleans.begin(), booleans.end(), value.name) != booleans.end();
        // For allowRemember, 1 becomes true, while 2 stays a number, which boolValue then rejects.
        // journalRetentionDays isn't in the list, so its 1 remains the number 1.
        if (isBool && (value.number == 0 || value.number == 1))
          v = value.number == 1;
        else
          v = value.number;
        break;
      }
      case platform::PolicyValue::Kind::TextList: {
        json::array items;
        for (const auto& t : value.texts) items.emplace_back(t);
        v = std::move(items);
        break;
      }
    }
    o[value.name] = std::move(v);
  }
  return o;
}

json::object policyToJson(const Policy& p) {
  json::object o;
  if (p.companyUrl) o["companyUrl"] = *p.companyUrl;
  if (p.allowRemember) o["allowRemember"] = *p.allowRemember;
  if (p.grantRoots) o["grantRoots"] = pathsJson(*p.grantRoots);
  if (p.denyGrantPaths) o["denyGrantPaths"] = pathsJson(*p.denyGrantPaths);
  if (p.localTasks) o["localTasks"] = *p.localTasks;
  if (p.localTaskIsolation) o["localTaskIsolation"] = *p.localTaskIsolation;
  if (p.notifyAgentWrites) o["notifyAgentWrites"] = *p.notifyAgentWrites;
  if (p.journalRetentionDays) o["journalRetentionDays"] = *p.journalRetentionDays;
  if (p.autostart) o["autostart"] = *p.autostart;
  return o;
}

// The keys are those of the settings record, hence companyRemember and the value "on".
// allowRemember locks only when it is false, because true leaves the choice with the employee.
json::object PolicyState::lockedSettings() const {
  json::object o;
  if (invalid()) return o;
  if (policy.autostart) o["autostart"] = *policy.autostart;
  if (policy.companyUrl) o["companyUrl"] = *policy.companyUrl;
  if (policy.allowRemember && !*policy.allowRemember) o["companyRemember"] = false;
  if (policy.localTaskIsolation == "required") o["localTaskIsolation"] = "on";
  if (policy.notifyAgentWrites) o["notifyAgentWrites"] = *policy.notifyAgentWrites;
  return o;
}

Result<void> PolicyState::usable() const {
  if (invalid()) return fail(errorText());
  return {};
}

// Both sides are normalised roots, so another spelling of the same server passes. An address that
// can't be parsed gets the same refusal as a different one. An invalid policy passes here, as it
// fixes no address; usable() is the check that reports it.
Result<void> PolicyState::checkServer(std::string_view address) const {
  if (invalid() || !policy.companyUrl) return {};
  auto typed = company::ServerAddress(address);
  if (!typed || *typed != *policy.companyUrl) return fail(kManagedByOrganization);
  return {};
}

bool PolicyState::localTasksAllowed() const {
  return !invalid() && policy.localTasks.value_or(true);
}

// False for an invalid policy, which loosens nothing as long as callers ask localTasksAllowed()
// first, as performRuntimeAction does.
bool PolicyState::isolationRequired() const {
  return !invalid() && policy.localTaskIsolation == "required";
}

// With a minimum of 90, a configured 30 becomes 90 and 365 stays 365. Zero must return before
// std::max, which would turn "keep everything" into 90 days.
std::int64_t PolicyState::journalRetentionDays(std::int64_t configured) const {
  if (invalid() || !policy.journalRetentionDays || configured == 0) return configured;
  return std::max(configured, *policy.journalRetentionDays);
}

std::string PolicyState::errorText() const {
  if (!error) return {};
  return bilingualText("policy.unreadable", {source, *error});
}

PolicyState policyState(std::string source, const Result<platform::PolicyContent>& content,
                        const fs::path& home) {
  PolicyState state;
  state.source = std::move(source);
  // A source that couldn't be read counts as present with an error; treated as absent, it would
  // let the desktop run unmanaged.
  if (!content) {
    state.present = true;
    state.error = content.error().message();
    return state;
  }
  state.present = content->present;
  if (!content->present) return state;
  auto parsed = content->fromValues ? parsePolicy(policyObjectFromValues(content->values), home)
                                    : parsePolicyText(content->document, home);
  if (!parsed)
    state.error = parsed.error().message();
  else
    state.policy = std::move(*parsed);
  return state;
}

// An unknown home stays an empty path, so only policies that use "~" fail because of it.
PolicyState loadPolicy(const std::string& location) {
  std::string source = location.empty() ? platform::defaultPolicyLocation() : location;
  fs::path home;
  if (auto h = platform::homeDir()) home = *h;
  return policyState(source, platform::readManagedPolicy(source), home);
}

void addPolicyView(json::object& settingsJson, const PolicyState& state) {
  json::array managed;
  // An invalid policy yields no locked settings, so its record gains policyError but no managed
  // list.
  for (const auto& [key, value] : state.lockedSettings()) managed.emplace_back(key);
  // Without a policy the record stays exactly the settings record.
  if (!managed.empty()) settingsJson["managed"] = std::move(managed);
  if (state.invalid()) settingsJson["policyError"] = state.errorText();
}

// Returns 0 in every case, an invalid policy included; a script has to read the state line.
int printPolicy(std::ostream& out, const std::string& location) {
  PolicyState state = loadPolicy(location);
  out << "source: " << state.source << "\n";
  if (state.invalid()) {
    out << "state: invalid (sign-in is refused)\n"
        << "error: " << *state.error << "\n";
    return 0;
  }
  if (!state.present) {
    out << "state: no policy\n";
    return 0;
  }
  out << "state: in force\n";
  json::object values = policyToJson(state.policy);
  for (auto key : policyKeys())
    if (const json::value* v = findField(values, key)) out << key << ": " << toJson(*v) << "\n";
  return 0;
}

}  // namespace kestrune::app
