// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec line starts the executable.
#include "platform/autostart.h"

#include <fstream>
#include <sstream>

#include "base/file_io.h"
#include "platform/paths.h"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

// The quoting rule of the Exec key: an argument with reserved characters goes
// in double quotes with a backslash before ", `, $ and \; every % is doubled.
std::string quoteExecArg(const std::string& arg) {
  bool reserved = false;
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos)
      reserved = true;
  std::string out;
  if (reserved) out.push_back('"');
  for (char c : arg) {
    if (reserved && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (reserved) out.push_back('"');
  return out;
}

// Every value of the file is a string with escapes of its own, which readers
// undo before they apply the quoting rule: without them a quoted backslash
// (and so ", `, $) reads as an unknown escape and the entry is refused.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string execQuote(const std::string& arg) { return escapeValue(quoteExecArg(arg)); }

Result<fs::path> autostartDir() {
  auto cfg = userConfigDir();
  if (!cfg) return fail(cfg.error());
  return *cfg / "autostart";
}

std::string execLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return {};
}

}  // namespace

Result<void> enableAutostart(const AutostartEntry& entry) {
  auto dir = autostartDir();
  if (!dir) return fail(dir.error());
  std::string exec = execQuote(entry.executable.string());
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(*dir, ec)) {
    if (de.path().extension() != ".desktop" || de.path().stem() == entry.name) continue;
    if (execLine(de.path()) == exec) fs::remove(de.path(), ec);
  }
  if (auto r = makeDirs(*dir, 0700); !r) return r;
  std::ostringstream body;
  body << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << entry.name << "\n"
       << "Exec=" << exec
       << "\n"
       // Once the program is removed (an uninstalled package), sessions skip
       // the entry instead of failing to start it at every login.
       << "TryExec=" << escapeValue(entry.executable.string()) << "\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(*dir / (entry.name + ".desktop"), body.str(), 0644);
}

Result<void> disableAutostart(const AutostartEntry& entry) {
  auto dir = autostartDir();
  if (!dir) return fail(dir.error());
  fs::path file = *dir / (entry.name + ".desktop");
  if (execLine(file) != execQuote(entry.executable.string())) return {};
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail("remove " + file.string() + ": " + ec.message());
  return {};
}

Result<bool> autostartEnabled(const AutostartEntry& entry) {
  auto dir = autostartDir();
  if (!dir) return fail(dir.error());
  return execLine(*dir / (entry.name + ".desktop")) == execQuote(entry.executable.string());
}

}  // namespace kestrune::platform
