/*
 * Reads policy values from one registry key below HKEY_LOCAL_MACHINE into a PolicyContent. A
 * missing key yields an empty content rather than a failure, so having no policy is a normal
 * result. Otherwise the values are enumerated in two steps, first the size and then the data, and
 * become texts, numbers or text lists; one unreadable or unsupported value fails the whole read.
 */
#include "platform/managed_policy.h"

#include <cstring>
#include <string_view>

#include "platform/windows/win_util.h"

namespace kestrune::platform {

namespace {

constexpr std::string_view kMachinePrefix = "HKEY_LOCAL_MACHINE\\";

}  // namespace

std::string defaultPolicyLocation() { return "HKEY_LOCAL_MACHINE\\Software\\Policies\\kestrune"; }

// Only administrators can write below HKEY_LOCAL_MACHINE\Software\Policies,
// so the key's place is what makes it trustworthy; its owner is not read.
Result<PolicyContent> readManagedPolicy(const std::string& location) {
  if (!location.starts_with(kMachinePrefix))
    return fail(location + ": not a key of HKEY_LOCAL_MACHINE");
  std::wstring subkey = win::widen(location.substr(kMachinePrefix.size()));
  HKEY key = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit registry view, so a 32-bit build reads the same key.
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return PolicyContent{};
  if (r != ERROR_SUCCESS) return fail(win::lastError(static_cast<DWORD>(r)).wrap(location));

  PolicyContent content;
  content.present = true;
  content.fromValues = true;
  // Errors replace outcome and break instead of returning, so RegCloseKey still runs.
  Result<PolicyContent> outcome = content;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0, size = 0;
    r = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      outcome = fail(win::lastError(static_cast<DWORD>(r)).wrap(location));
      break;
    }
    // The extra zero characters end the text even when the stored data lacks a terminator: 5 bytes
    // give 5 / 2 + 2 = 4 characters, or 8 bytes.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    DWORD dataSize = size;
    // The first call replaced nameLen with the name's length, so the capacity must be set again.
    nameLen = 256;
    r = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                      &dataSize);
    if (r != ERROR_SUCCESS) {
      outcome = fail(win::lastError(static_cast<DWORD>(r)).wrap(location));
      break;
    }
    PolicyValue value;
    value.name = win::narrow(std::wstring(name, nameLen));
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      value.kind = PolicyValue::Kind::Text;
      value.text = win::narrow(std::wstring(data.c_str()));
    } else if (type == REG_DWORD && dataSize == sizeof(DWORD)) {
      value.kind = PolicyValue::Kind::Number;
      DWORD number = 0;
      memcpy(&number, data.data(), sizeof number);
      value.number = number;
    } else if (type == REG_QWORD && dataSize == sizeof(unsigned long long)) {
      value.kind = PolicyValue::Kind::Number;
      long long number = 0;
      memcpy(&number, data.data(), sizeof number);
      value.number = number;
    } else if (type == REG_MULTI_SZ) {
      value.kind = PolicyValue::Kind::TextList;
      const wchar_t* p = data.c_str();
      const wchar_t* end = data.c_str() + dataSize / sizeof(wchar_t);
      // Strings lie back to back and an empty one ends the list: for a, 0, b, 0, 0 the offset of p
      // goes from 0 to 2 to 4 and stops.
      while (p < end && *p) {
        std::wstring item(p);
        value.texts.push_back(win::narrow(item));
        p += item.size() + 1;
      }
    } else {
      outcome = fail(location + ": value " + value.name + " has an unsupported registry type");
      break;
    }
    outcome->values.push_back(std::move(value));
  }
  RegCloseKey(key);
  return outcome;
}

}  // namespace kestrune::platform
