/*
 * Turns the settings record to and from JSON, repairs what an older or partial file leaves open,
 * and guards each write. loadSettings builds a record from the file; the store holds such a
 * record, lays the managed values over a copy on get(), and sends its saves through saveLocked,
 * which writes the file before it changes memory. The sleep guard at the end is separate: it pairs
 * a start call with the stop function that call returned.
 */
#include "app/settings.h"

#include <algorithm>
#include <cstdlib>

#include "app/policy.h"
#include "base/file_io.h"

namespace kestrune::app {

namespace fs = std::filesystem;

json::object settingsToJson(const Settings& s) {
  json::object o;
  o["locale"] = s.Locale;
  o["autostart"] = s.Autostart;
  o["minimizeToTray"] = s.MinimizeToTray;
  o["preventSleep"] = s.PreventSleep;
  // A key left out here must come back from loadSettings with the same meaning: a missing port
  // becomes 8088, a missing retention stays 30. A retention of 0 differs from that default, so it
  // is written.
  if (s.Port != 0) o["port"] = s.Port;
  if (!s.ConnectionMode.empty()) o["connectionMode"] = s.ConnectionMode;
  if (!s.CompanyURL.empty()) o["companyUrl"] = s.CompanyURL;
  if (s.CompanyRemember) o["companyRemember"] = true;
  if (s.JournalRetentionDays != kDefaultJournalRetentionDays)
    o["journalRetentionDays"] = s.JournalRetentionDays;
  if (s.localTaskIsolation == "off") o["localTaskIsolation"] = s.localTaskIsolation;
  if (!s.notifyAgentWrites) o["notifyAgentWrites"] = false;
  return o;
}

namespace {

// Decodes the keys present in the object over the record. A value of the
// wrong type (or a number out of range) skips that key only, so one bad value
// does not cost the others.
void decodeInto(Settings& s, const json::object& o) {
  if (auto v = stringField(o, "locale")) s.Locale = *v;
  if (auto v = boolField(o, "autostart")) s.Autostart = *v;
  if (auto v = boolField(o, "minimizeToTray")) s.MinimizeToTray = *v;
  if (auto v = boolField(o, "preventSleep")) s.PreventSleep = *v;
  if (auto v = intField(o, "port")) s.Port = *v;
  if (auto v = stringField(o, "connectionMode")) s.ConnectionMode = *v;
  if (auto v = stringField(o, "companyUrl")) s.CompanyURL = *v;
  if (auto v = boolField(o, "companyRemember")) s.CompanyRemember = *v;
  // A negative count of days means nothing sensible; the default stays.
  if (auto v = intField(o, "journalRetentionDays"); v && *v >= 0) s.JournalRetentionDays = *v;
  if (auto v = stringField(o, "localTaskIsolation")) s.localTaskIsolation = *v;
  if (auto v = boolField(o, "notifyAgentWrites")) s.notifyAgentWrites = *v;
}

}  // namespace

void overlaySettings(Settings& s, const json::object& values) { decodeInto(s, values); }

// Starts from zero values, not the record's own defaults, so a page that omits "minimizeToTray"
// yields false although the default is true. The two fields not named here, JournalRetentionDays
// and notifyAgentWrites, keep their defaults of 30 and true. A value that is no object gives this
// starting record.
Settings settingsFromPage(const json::value& v) {
  Settings s{.Locale = "",
             .Autostart = false,
             .MinimizeToTray = false,
             .PreventSleep = false,
             .Port = 0,
             .ConnectionMode = "",
             .CompanyURL = "",
             .CompanyRemember = false,
             .localTaskIsolation = ""};
  if (v.is_object()) decodeInto(s, v.get_object());
  return s;
}

fs::path settingsPath(const fs::path& dataDir) { return dataDir / "desktop-settings.json"; }

std::string companyServerURL(const Settings& s) {
  if (!s.CompanyURL.empty()) return s.CompanyURL;
  if (const char* env = std::getenv("KESTRUNE_COMPANY_URL")) return env;
  return "";
}

Settings loadSettings(const fs::path& dataDir) {
  Settings s;
  auto bytes = readFile(settingsPath(dataDir), 1 << 20);
  if (!bytes) return s;
  // Only a first start (no file) is Chinese by default; a file that names no
  // language predates the choice and reads as English.
  s.Locale.clear();
  auto parsed = parseJson(*bytes);
  const json::object* obj = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  if (obj) decodeInto(s, *obj);

  // The legacy view: a macOS-only sleep key, and whether the mode key exists at all.
  std::optional<bool> preventSleepMac;
  bool hasMode = false;
  if (obj) {
    preventSleepMac = boolField(*obj, "preventSleepMac");
    const json::value* mode = findField(*obj, "connectionMode");
    // A mode of the wrong type counts as absent, since decodeInto skipped it and left the record's
    // default in place.
    hasMode = mode && mode->is_string();
  }
  // Without a stored mode, the address decides: a non-empty one from the file or the environment
  // means "company", otherwise "local".
  if (!hasMode) {
    s.ConnectionMode = "local";
    if (!companyServerURL(s).empty()) s.ConnectionMode = "company";
  }
  // A true "preventSleep" stands; the older key is consulted only when the newer one is false or
  // absent.
  if (!s.PreventSleep && preventSleepMac) s.PreventSleep = *preventSleepMac;
  if (s.Port == 0) s.Port = kDefaultPort;
  if (s.Locale != "zh") s.Locale = "en";
  // Only an explicit "off" lifts the isolation; anything else keeps it.
  if (s.localTaskIsolation != "off") s.localTaskIsolation = "on";
  return s;
}

Settings SettingsStore::get() {
  std::lock_guard lock(mu_);
  Settings s = cur_;
  overlaySettings(s, managed_);
  return s;
}

// Compares the JSON of next with that of next after the overlay, so both sides pass through the
// same omissions. With "localTaskIsolation" managed as "off" and next holding "on", the key exists
// only in the overlaid form and the save is refused. A managed value of the wrong type changes
// nothing in the overlay and so refuses nothing.
Result<void> SettingsStore::checkManaged(const Settings& next) const {
  if (managed_.empty()) return {};
  Settings fixed = next;
  overlaySettings(fixed, managed_);
  json::object want = settingsToJson(fixed), have = settingsToJson(next);
  // The keys save() takes from the current record are not the page's to change.
  static constexpr std::string_view kept[] = {"connectionMode", "companyUrl", "companyRemember",
                                              "journalRetentionDays"};
  for (const auto& [key, value] : managed_) {
    if (std::find(std::begin(kept), std::end(kept), key) != std::end(kept)) continue;
    const json::value* a = findField(want, key);
    const json::value* b = findField(have, key);
    if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return fail(kManagedByOrganization);
  }
  return {};
}

// The order matters: cur_ is replaced last, so a failed directory or file write leaves memory as
// it was.
Result<void> SettingsStore::saveLocked(Settings next) {
  if (next.Port == 0) next.Port = kDefaultPort;
  if (auto r = makeDirs(dataDir_, 0755); !r) return r;
  std::string bytes = toJson(settingsToJson(next), {.indent = 2});
  if (auto r = writeFileAtomic(settingsPath(dataDir_), bytes, 0644); !r) return r;
  cur_ = std::move(next);
  return {};
}

Result<void> SettingsStore::save(Settings next) {
  if (auto r = checkManaged(next); !r) return r;
  std::lock_guard lock(mu_);
  next.ConnectionMode = cur_.ConnectionMode;
  next.CompanyURL = cur_.CompanyURL;
  next.CompanyRemember = cur_.CompanyRemember;
  next.JournalRetentionDays = cur_.JournalRetentionDays;
  return saveLocked(std::move(next));
}

Result<void> SettingsStore::saveLocale(const std::string& locale) {
  std::lock_guard lock(mu_);
  // Starts from cur_, not get(), so that managed values are not copied into the user's file by
  // this save.
  Settings next = cur_;
  next.Locale = locale;
  return saveLocked(std::move(next));
}

Result<void> SettingsStore::saveConnection(const std::string& mode, const std::string& url) {
  std::lock_guard lock(mu_);
  Settings next = cur_;
  next.ConnectionMode = mode;
  // The remember choice belongs to one address: a different url clears it, while a change of mode
  // alone keeps it.
  if (url != cur_.CompanyURL) next.CompanyRemember = false;
  next.CompanyURL = url;
  return saveLocked(std::move(next));
}

Result<void> SettingsStore::saveCompanyRemember(bool remember) {
  std::lock_guard lock(mu_);
  Settings next = cur_;
  next.CompanyRemember = remember;
  return saveLocked(std::move(next));
}

SleepGuard::~SleepGuard() {
  std::lock_guard lock(mu_);
  if (stopFn_) stopFn_();
}

// Idempotent both ways: enabling twice starts once, and disabling while inactive succeeds. A
// failed start leaves stopFn_ empty, so a later call tries again. start_ and the stop function run
// with mu_ held and must not call back into the guard.
Result<void> SleepGuard::set(bool enabled) {
  std::lock_guard lock(mu_);
  if (!enabled) {
    if (stopFn_) {
      auto stop = std::move(stopFn_);
      // A moved-from std::function has an unspecified state, and active() relies on this one being
      // empty.
      stopFn_ = nullptr;
      stop();
    }
    return {};
  }
  if (stopFn_) return {};
  auto stop = start_();
  if (!stop) return fail(stop.error());
  stopFn_ = std::move(*stop);
  return {};
}

bool SleepGuard::active() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(stopFn_);
}

}  // namespace kestrune::app
