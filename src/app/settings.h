// The desktop's persistent preferences: the record, its file in the data
// directory, the store every other component reads and writes through, and
// the keep-awake guard that one of the preferences switches.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::app {

struct Settings {
  std::string Locale = "zh";
  bool Autostart = false;
  bool MinimizeToTray = true;
  bool PreventSleep = false;
  std::int64_t Port = 8088;
  std::string ConnectionMode = "company";
  std::string CompanyURL;
  bool CompanyRemember = false;
  // Days that write receipts are kept; 0 keeps every receipt. Only the
  // settings file sets it: there is no control for it on any page.
  std::int64_t JournalRetentionDays = 30;
  // "on": local agent tasks run under the kernel's confinement where the
  // computer offers it; "off": they run with the employee's full rights.
  std::string localTaskIsolation = "on";
  // A desktop notification when company agents create files.
  bool notifyAgentWrites = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::int64_t kDefaultPort = 8088;
inline constexpr std::int64_t kDefaultJournalRetentionDays = 30;

// The record as pages and the settings file see it, keys in field order;
// "port", "connectionMode", "companyUrl" and "companyRemember" are left out
// when zero, empty, empty and false, "journalRetentionDays" when it has its
// default, "localTaskIsolation" when it is "on", "notifyAgentWrites" when
// it is on.
json::object settingsToJson(const Settings& s);
// The record that a page sends; missing or mistyped keys keep their zero
// values, except "notifyAgentWrites", which stays on: a page that does not
// show the switch cannot turn the notifications off.
Settings settingsFromPage(const json::value& v);

// Decodes the keys present in the object over the record, as the settings
// file's keys are decoded (the values a policy fixes, by their key).
void overlaySettings(Settings& s, const json::object& values);

// The data directory's settings file.
std::filesystem::path settingsPath(const std::filesystem::path& dataDir);

// The company server address to use: the stored one, else $KESTRUNE_COMPANY_URL
// when that is set (even to an empty value), else empty.
std::string companyServerURL(const Settings& s);

// Reads the settings file with every migration; never fails. A missing or
// unreadable file gives the defaults, a damaged one what could be decoded.
Settings loadSettings(const std::filesystem::path& dataDir);

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path dataDir, Settings initial)
      : dataDir_(std::move(dataDir)), cur_(std::move(initial)) {}

  Settings get();
  // Writes next with the connection fields and the journal retention of the
  // current record: page-level saves cannot change which server is
  // remembered, nor a value that no page shows.
  Result<void> save(Settings next);
  Result<void> saveLocale(const std::string& locale);
  Result<void> saveConnection(const std::string& mode, const std::string& url);
  Result<void> saveCompanyRemember(bool remember);

  const std::filesystem::path& dataDir() const { return dataDir_; }

  // Settings the organisation fixes (key → value of the settings record).
  // Set once before the store is shared; every read then shows them, and a
  // page-level save that would change one of them is refused.
  void setManaged(json::object values) { managed_ = std::move(values); }
  bool managed(std::string_view key) const { return managed_.contains(key); }
  // Refuses next when it differs from what the organisation fixes in a
  // value that a page-level save writes.
  Result<void> checkManaged(const Settings& next) const;

 private:
  // Writes the file (temporary file, then rename) and adopts next only when
  // that succeeded. Caller holds mu_.
  Result<void> saveLocked(Settings next);

  std::filesystem::path dataDir_;
  json::object managed_;
  std::mutex mu_;
  Settings cur_;
};

// Keeps the computer awake while enabled. The system call runs under the
// guard's lock so enabling and releasing never interleave.
class SleepGuard {
 public:
  using Starter = std::function<Result<std::function<void()>>()>;
  explicit SleepGuard(Starter start) : start_(std::move(start)) {}
  ~SleepGuard();

  Result<void> set(bool enabled);
  bool active();

 private:
  Starter start_;
  std::mutex mu_;
  std::function<void()> stopFn_;
};

}  // namespace kestrune::app
