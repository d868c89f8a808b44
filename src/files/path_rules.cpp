// Argument reading and call fingerprints.
#include "files/path_rules.h"

#include <algorithm>
#include <cctype>

#include "base/sha256.h"

namespace kestrune::files {
namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Absent arguments give three empty strings rather than an error, so a required field has to be
// checked by the caller.
Result<FileArguments> fileArguments(const std::optional<json::object>& arguments) {
  FileArguments out;
  if (!arguments) return out;
  static constexpr std::string_view kKeys[] = {"path", "content", "operation_id"};
  for (const auto& [rawKey, value] : *arguments) {
    std::string_view key(rawKey.data(), rawKey.size());
    int field = -1;
    for (int i = 0; i < 3 && field < 0; ++i)
      if (key == kKeys[i]) field = i;
    // Runs only when no exact match was found, so "PATH" still fills Path. Spellings that differ
    // only in case share one field, and the last one iterated with a string value wins.
    for (int i = 0; i < 3 && field < 0; ++i)
      if (equalsFold(key, kKeys[i])) field = i;
    if (field < 0) return fail("invalid_arguments");
    // A null skips the assignment, so it does not clear a value that another spelling of the key
    // has already set.
    if (value.is_null()) continue;
    if (!value.is_string()) return fail("invalid_arguments");
    std::string text(value.get_string());
    (field == 0 ? out.Path : field == 1 ? out.Content : out.OperationID) = std::move(text);
  }
  return out;
}

// Names, order and values all feed the digest: changing any of them here makes the same call hash
// differently from a fingerprint stored earlier. The expiry is included, so repeating a call with
// a new expires_at gives another fingerprint.
std::string fingerprint(const Frame& f) {
  json::object o;
  o["type"] = f.Type;
  o["call_id"] = f.CallID;
  o["task_id"] = f.TaskID;
  o["device_id"] = f.DeviceID;
  o["owner_user_id"] = f.OwnerUserID;
  o["tool"] = f.Tool;
  o["expires_at"] = f.ExpiresAt;
  if (f.Arguments) {
    // Sorted by key so that two calls differing only in the order of their arguments hash alike.
    // The items point into f.Arguments, and only this top level is sorted; nested values are
    // copied as they are.
    std::vector<std::pair<std::string_view, const json::value*>> items;
    for (const auto& [k, v] : *f.Arguments) items.emplace_back(std::string_view(k), &v);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json::object args;
    for (const auto& [k, v] : items) args[k] = *v;
    o["arguments"] = std::move(args);
  } else {
    // Written as null rather than left out, which keeps a call without arguments distinct from one
    // with an empty object.
    o["arguments"] = nullptr;
  }
  o["agent_id"] = f.AgentID;
  o["thread_id"] = f.ThreadID;
  o["grant_id"] = f.GrantID;
  o["grant_version"] = f.GrantVersion;
  return sha256Hex(toJson(o));
}

}  // namespace kestrune::files
