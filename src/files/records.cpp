// JSON forms of the frame, grant and result records.
#include "base/random.h"
#include "base/utf8.h"
#include "files/files.h"

namespace kestrune::files {
namespace {

// Reads an optional member: absent or null leaves the field unchanged, a
// value of another JSON type is an error.
Result<void> readString(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = findField(obj, key);
  if (!v || v->is_null()) return {};
  // The type is checked before out is touched, so a failed read leaves the caller's field as it
  // was.
  if (!v->is_string()) return fail("json: cannot unmarshal into field " + std::string(key));
  out = std::string(v->get_string());
  return {};
}

Result<void> readInt(const json::object& obj, std::string_view key, std::int64_t& out) {
  const json::value* v = findField(obj, key);
  if (!v || v->is_null()) return {};
  // Doubles are refused before conversion, so 3.0 is an error although its value is whole. An
  // integer that asInt64 cannot convert ends in the same error.
  auto n = v->is_double() ? std::optional<std::int64_t>() : asInt64(*v);
  if (!n) return fail("json: cannot unmarshal into field " + std::string(key));
  out = *n;
  return {};
}

Result<void> readBool(const json::object& obj, std::string_view key, bool& out) {
  const json::value* v = findField(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return fail("json: cannot unmarshal into field " + std::string(key));
  out = v->get_bool();
  return {};
}

}  // namespace

Result<Frame> frameFromJson(const json::value& value) {
  if (!value.is_object()) return fail("json: cannot unmarshal into frame");
  const auto& o = value.get_object();
  Frame f;
  // The braced list runs all the readers, left to right, before the loop body starts. The loop
  // then returns the first error in that order, and the partly filled frame is dropped.
  for (auto r : {readString(o, "type", f.Type), readString(o, "call_id", f.CallID),
                 readString(o, "task_id", f.TaskID), readString(o, "device_id", f.DeviceID),
                 readInt(o, "owner_user_id", f.OwnerUserID), readString(o, "tool", f.Tool),
                 readInt(o, "expires_at", f.ExpiresAt), readString(o, "agent_id", f.AgentID),
                 readString(o, "thread_id", f.ThreadID), readString(o, "grant_id", f.GrantID),
                 readInt(o, "grant_version", f.GrantVersion)}) {
    if (!r) return fail(r.error());
  }
  // Absent and null both leave Arguments unset, which fingerprint hashes as null; an empty object
  // is kept as set but empty.
  if (const json::value* a = findField(o, "arguments"); a && !a->is_null()) {
    if (!a->is_object()) return fail("json: cannot unmarshal into field arguments");
    f.Arguments = a->get_object();
  }
  return f;
}

json::object grantToJson(const Grant& g) {
  json::object o;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["version"] = g.Version;
  o["writable"] = g.Writable;
  o["allow_company"] = g.AllowCompany;
  return o;
}

// Carries the same five values as grantToJson, but with the consent flag under "allow_k9r".
// grantFromJson accepts either key, so both forms can be read back.
json::object grantChannelJson(const Grant& g) {
  json::object o;
  o["allow_k9r"] = g.AllowCompany;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["version"] = g.Version;
  o["writable"] = g.Writable;
  return o;
}

Result<Grant> grantFromJson(const json::value& value) {
  if (!value.is_object()) return fail("json: cannot unmarshal into grant");
  const auto& o = value.get_object();
  Grant g;
  for (auto r : {readString(o, "id", g.ID), readString(o, "name", g.Name),
                 readInt(o, "version", g.Version), readBool(o, "writable", g.Writable)}) {
    if (!r) return fail(r.error());
  }
  // Absent is distinct from false for both consent keys.
  std::optional<bool> company, legacy;
  bool tmp = false;
  // The null test has to be repeated here because readBool reports success on null. Without it, a
  // null would count as a given answer and copy whatever tmp holds.
  if (const json::value* v = findField(o, "allow_company"); v && !v->is_null()) {
    if (auto r = readBool(o, "allow_company", tmp); !r) return fail(r.error());
    company = tmp;
  }
  // tmp may still hold the value of "allow_company" here; this test stops a null "allow_k9r" from
  // picking it up.
  if (const json::value* v = findField(o, "allow_k9r"); v && !v->is_null()) {
    if (auto r = readBool(o, "allow_k9r", tmp); !r) return fail(r.error());
    legacy = tmp;
  }
  // Both keys may appear together only when they agree: true with true passes, true with false
  // rejects the whole grant rather than preferring one key.
  if (company && legacy && *company != *legacy) return fail("conflicting directory consent");
  // With neither key given the flag is false, so consent has to be stated explicitly.
  g.AllowCompany = company ? *company : legacy.value_or(false);
  return g;
}

Result<Grant> grantFromJson(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  return grantFromJson(*v);
}

// The code goes into Error, while Kind and Status are the same for each failure built here;
// callers tell failures apart by Error alone.
FileResult failure(std::string code) {
  FileResult r;
  r.Kind = "local_error";
  r.Status = "failed";
  r.Error = std::move(code);
  return r;
}

// Kind and status are written even when empty; the other members appear only when they hold
// something. A reader therefore cannot tell an empty text, or a size of zero, from one that was
// never set.
json::object fileResultToJson(const FileResult& r) {
  json::object o;
  o["kind"] = r.Kind;
  o["status"] = r.Status;
  if (!r.Path.empty()) o["path"] = r.Path;
  if (!r.Text.empty()) o["text"] = r.Text;
  if (!r.Entries.empty()) {
    json::array entries;
    entries.reserve(r.Entries.size());
    // Unlike the result itself, an entry writes all its members, so a file of zero bytes is listed
    // with "bytes" 0 and a plain file with "directory" false.
    for (const auto& e : r.Entries) {
      json::object eo;
      eo["name"] = e.Name;
      eo["directory"] = e.Directory;
      eo["bytes"] = e.Bytes;
      entries.push_back(std::move(eo));
    }
    o["entries"] = std::move(entries);
  }
  if (r.Truncated) o["truncated"] = true;
  if (!r.SHA256.empty()) o["sha256"] = r.SHA256;
  if (r.Bytes != 0) o["bytes"] = r.Bytes;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (!r.OperationID.empty()) o["operation_id"] = r.OperationID;
  return o;
}

Result<FileResult> fileResultFromJson(const json::value& value) {
  if (!value.is_object()) return fail("json: cannot unmarshal into result");
  const auto& o = value.get_object();
  FileResult r;
  // As in frameFromJson, the readers have all run before the first error is returned. Members that
  // fileResultToJson left out simply keep their initial values.
  for (auto res : {readString(o, "kind", r.Kind), readString(o, "status", r.Status),
                   readString(o, "path", r.Path), readString(o, "text", r.Text),
                   readBool(o, "truncated", r.Truncated), readString(o, "sha256", r.SHA256),
                   readInt(o, "bytes", r.Bytes), readString(o, "error", r.Error),
                   readString(o, "operation_id", r.OperationID)}) {
    if (!res) return fail(res.error());
  }
  // A missing list is not an error, since fileResultToJson omits an empty one; an empty directory
  // comes back with no entries.
  if (const json::value* v = findField(o, "entries"); v && !v->is_null()) {
    if (!v->is_array()) return fail("json: cannot unmarshal into field entries");
    // Entries keep the order of the array. One that is not an object, or has a member of the wrong
    // type, fails the whole result instead of being skipped.
    for (const auto& ev : v->get_array()) {
      if (!ev.is_object()) return fail("json: cannot unmarshal into entry");
      Entry e;
      const auto& eo = ev.get_object();
      for (auto res : {readString(eo, "name", e.Name), readBool(eo, "directory", e.Directory),
                       readInt(eo, "bytes", e.Bytes)}) {
        if (!res) return fail(res.error());
      }
      r.Entries.push_back(std::move(e));
    }
  }
  return r;
}

std::string randomID() { return randomHex(16); }

}  // namespace kestrune::files
