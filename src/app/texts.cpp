/*
 * Looks up the desktop's interface texts by key and fills in their arguments. desktopText picks
 * the table for the locale, falls back to the English text and then to the key itself, and passes
 * the result to formatText when there are arguments. bilingualText joins two such lookups, while
 * the branding texts bypass the tables. The tables are built on first use and only read
 * afterwards, so lookups share no changing state.
 */
#include "app/texts.h"

#include <map>

namespace kestrune::app {

namespace {

using Table = std::map<std::string_view, std::string_view, std::less<>>;

// The fallback for the other locales, so a key that is missing here shows up as the bare key
// unless the chosen table has it. The views point at string literals, which live as long as the
// program. Placeholders are filled strictly by position, so a changed order in a text needs the
// same change in its callers' arguments.
const Table& englishTexts() {
  static const Table t = {
      {"status.connecting", "Connecting to kestrune…"},
      {"status.checking_runtime", "Checking the runtime…"},
      {"status.starting_service", "Starting the kestrune service…"},
      {"status.ready", "kestrune is ready"},
      {"status.using_runtime", "Using the existing runtime…"},
      {"status.backup_database", "Desktop update %s found. Backing up the database…"},
      {"status.installing_update", "Installing the bundled desktop update…"},
      {"status.updating_runtime", "Updating the bundled runtime…"},
      {"status.first_extract", "First launch: unpacking the bundled runtime…"},
      {"status.update_failed_keep", "Runtime update failed; using the existing runtime…"},
      {"error.backup_failed",
       "Database backup failed before upgrade; the current version was preserved"},
      {"error.upgrade_failed", "Desktop runtime upgrade failed; the current version was preserved"},
      {"wait.1_minute", "1 minute"},
      {"wait.n_minutes", "%d minutes"},
      {"wait.1_second", "1 second"},
      {"wait.n_seconds", "%d seconds"},
      {"health.not_ready_5xx",
       "kestrune did not become ready within %s (%s). The service responded but is not ready "
       "yet. Try again, or check the terminal logs."},
      {"health.not_ready_connect",
       "kestrune did not become ready within %s (%s). Could not connect — make sure kestrune is "
       "running."},
      {"health.not_ready",
       "kestrune did not become ready within %s (%s). Make sure kestrune is running at this "
       "address, or check the terminal logs."},
      {"policy.unreadable", "The organization's policy could not be read (%s): %s"},
      {"grant.root", "The system's root directory cannot be granted"},
      {"grant.protected", "This directory cannot be granted: it lies in the protected location %s"},
      {"grant.contains", "This directory cannot be granted: it contains the protected location %s"},
      {"grant.denied", "Managed by your organization: the policy forbids granting %s"},
      {"grant.outside_roots",
       "Managed by your organization: only directories within %s can be granted"},
      // Notifications. The count comes first in English and second in Chinese.
      {"notify.files_created_1", "Company agents created %d file in “%s”"},
      {"notify.files_created", "Company agents created %d files in “%s”"},
      {"notify.action_reveal", "Show in folder"},
      {"notify.action_records", "Show records"},
      {"notify.connection_lost", "Connection to the company server lost"},
      {"notify.connection_lost_body",
       "kestrune keeps reconnecting. Company agents cannot reach this computer until then."},
      {"notify.connection_back", "Connected to the company server again"},
      {"notify.connection_back_body", "Company agents can use your granted directories again."},
      {"notify.disconnected", "The company server disconnected this device"},
      {"notify.session_expired", "The device session has expired"},
      {"notify.pair_again", "Connect this device again in the device panel."},
      {"notify.task_completed", "Local task finished"},
      {"notify.task_failed", "Local task failed"},
      {"notify.signin_expired", "Your sign-in has expired"},
      {"notify.signin_again", "Sign in to the company server again to keep working."},
      // The tray tooltip: "kestrune", the company server, the state.
      {"tray.online", "Connected"},
      {"tray.activity", "Company agents are working with your files"},
      {"tray.connecting", "Connecting"},
      {"tray.reconnecting", "Waiting for company server"},
      {"tray.disconnected", "Disconnected — pair again"},
      {"tray.unpaired", "Not connected"},
  };
  return t;
}

// A key absent here falls back to English, so the gap shows as an English sentence among Chinese
// ones. Where the placeholders stand in another order than in the English text, as in
// "notify.files_created", the caller has to order the arguments by locale.
const Table& chineseTexts() {
  static const Table t = {
      {"status.connecting", "正在连接 kestrune…"},
      {"status.checking_runtime", "正在检查运行环境…"},
      {"status.starting_service", "正在启动 kestrune 服务…"},
      {"status.ready", "kestrune 已就绪"},
      {"status.using_runtime", "正在使用已有运行环境…"},
      {"status.backup_database", "发现客户端新版 %s，正在备份数据库…"},
      {"status.installing_update", "正在安装客户端内置新版…"},
      {"status.updating_runtime", "正在更新内置运行环境…"},
      {"status.first_extract", "首次启动，正在解压内置运行环境…"},
      {"status.update_failed_keep", "更新内置运行环境失败，继续使用已有运行环境…"},
      {"error.backup_failed", "升级前数据库备份失败，已保留当前版本"},
      {"error.upgrade_failed", "客户端运行环境升级失败，已保留当前版本"},
      {"wait.1_minute", "1 分钟"},
      {"wait.n_minutes", "%d 分钟"},
      {"wait.1_second", "1 秒"},
      {"wait.n_seconds", "%d 秒"},
      {"health.not_ready_5xx",
       "kestrune 服务未在%s内就绪（%s）。服务已响应但尚未就绪，请稍后再试，或查看终端日志。"},
      {"health.not_ready_connect",
       "kestrune 服务未在%s内就绪（%s）。目前无法连接该地址，请确认 kestrune 正在运行。"},
      {"health.not_ready",
       "kestrune 服务未在%s内就绪（%s）。请确认本机已启动 kestrune，且地址、端口正确；也可查看终端日志。"},
      {"policy.unreadable", "无法读取组织策略（%s）：%s"},
      {"grant.root", "不能授权系统根目录"},
      {"grant.protected", "不能授权此目录：它位于受保护的位置 %s"},
      {"grant.contains", "不能授权此目录：它包含受保护的位置 %s"},
      {"grant.denied", "由组织管理：组织策略禁止授权 %s"},
      {"grant.outside_roots", "由组织管理：只能授权以下位置中的目录：%s"},
      {"notify.files_created_1", "公司智能体在「%s」中创建了 %d 个文件"},
      {"notify.files_created", "公司智能体在「%s」中创建了 %d 个文件"},
      {"notify.action_reveal", "在文件夹中显示"},
      {"notify.action_records", "查看记录"},
      {"notify.connection_lost", "与公司服务器的连接已中断"},
      {"notify.connection_lost_body",
       "kestrune 正在尝试重新连接；恢复之前公司智能体无法访问这台电脑。"},
      {"notify.connection_back", "已重新连接公司服务器"},
      {"notify.connection_back_body", "公司智能体可以再次使用你授权的目录。"},
      {"notify.disconnected", "公司服务器已断开此设备"},
      {"notify.session_expired", "设备会话已过期"},
      {"notify.pair_again", "请在设备面板中重新连接此设备。"},
      {"notify.task_completed", "本地任务已完成"},
      {"notify.task_failed", "本地任务失败"},
      {"notify.signin_expired", "登录已过期"},
      {"notify.signin_again", "请重新登录公司服务器以继续使用。"},
      {"tray.online", "设备已连接"},
      {"tray.activity", "公司智能体正在处理你的文件"},
      {"tray.connecting", "正在连接"},
      {"tray.reconnecting", "等待公司服务恢复"},
      {"tray.disconnected", "连接已断开，请重新配对"},
      {"tray.unpaired", "尚未连接"},
  };
  return t;
}

// Matches the exact codes only: "en-US" or "EN" gives null, which desktopText treats as English.
const Table* tableFor(std::string_view locale) {
  if (locale == "en") return &englishTexts();
  if (locale == "zh") return &chineseTexts();
  return nullptr;
}

std::string argText(const TextArg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return *s;
  return std::to_string(std::get<std::int64_t>(a));
}

// Names the type beside the value for the error marks in formatText, for example "int=3" or
// "string=docs".
std::string argDescription(const TextArg& a) {
  if (auto* s = std::get_if<std::string>(&a)) return "string=" + *s;
  return "int=" + std::to_string(std::get<std::int64_t>(a));
}

}  // namespace

// Follows the conventions of Go's fmt for %s, %d and %%, and reports mismatches in the output
// instead of failing. "%d of %s" with 3 and "docs" gives "3 of docs". Width and flags are not
// understood: in "%5d" the verb is '5', so the argument 3 gives "%!5(int=3)d".
std::string formatText(std::string_view f, const std::vector<TextArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    // A lone '%' at the end is copied as it is, which also keeps the read of the next character
    // within the text. Going byte by byte is fine for UTF-8, since no byte of a multi-byte
    // character equals '%'.
    if (f[i] != '%' || i + 1 == f.size()) {
      out.push_back(f[i]);
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments leave a mark and the loop goes on: "%d files" without any gives
    // "%!d(MISSING) files".
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const TextArg& a = args[next++];
    bool isInt = std::holds_alternative<std::int64_t>(a);
    // The verb must fit the argument's type; nothing is converted. "%s" with the integer 3 gives
    // "%!s(int=3)", and the argument counts as used, so later placeholders keep their positions.
    if ((verb == 's' && !isInt) || (verb == 'd' && isInt)) {
      out += argText(a);
    } else {
      out += "%!";
      out.push_back(verb);
      out += "(" + argDescription(a) + ")";
    }
  }
  // Arguments left over are listed at the end: "ready" with 3 and "x" gives "ready%!(EXTRA int=3,
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += argDescription(args[i]);
    }
    out += ")";
  }
  return out;
}

std::string desktopText(std::string_view locale, std::string_view key,
                        const std::vector<TextArg>& args) {
  std::string_view text = key;
  const Table* t = tableFor(locale);
  // Without a table, the iterator is only a placeholder; t is tested first so that it is never
  // compared or read.
  if (auto it = t ? t->find(key) : Table::const_iterator{}; t && it != t->end()) {
    text = it->second;
  } else if (auto en = englishTexts().find(key); en != englishTexts().end()) {
    text = en->second;
  }
  // Without arguments the text skips formatText, so placeholders stay visible as "%s" rather than
  // turning into MISSING marks, and a "%%" would stay doubled.
  if (args.empty()) return std::string(text);
  return formatText(text, args);
}

// Both languages get the same arguments in the same order, so this suits keys whose two texts
// agree on that order. "wait.n_seconds" with 5 gives "5 秒 / 5 seconds".
std::string bilingualText(std::string_view key, const std::vector<TextArg>& args) {
  return desktopText("zh", key, args) + " / " + desktopText("en", key, args);
}

// Any locale other than "zh" gets the English set. The values are positional and have to follow
// the order in which BrandingTexts takes them.
BrandingTexts brandingTexts(std::string_view locale) {
  if (locale == "zh")
    return {"kestrune", "kestrune设置", "kestrune — 本机文件授权", "kestrune"};
  return {"kestrune", "kestrune Settings", "kestrune — Local file permissions", "kestrune"};
}

}  // namespace kestrune::app
