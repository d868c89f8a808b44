// The desktop's handle on one company server: server checks and sign-in over
// HTTP, the device channel through which company agents call local file tools,
// and the registry of directories granted to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/files.h"

namespace kestrune::company {

// Texts the employee sees.
inline constexpr const char* kRootAddressHint = "请填写 HTTP 或 HTTPS 服务器根地址，例如 https://kestrune.example.com";
inline constexpr const char* kHttpsUnreachable =
    "无法连接 HTTPS 服务器，请检查地址、网络及证书 / Check HTTPS address, network and certificate";
inline constexpr const char* kHttpUnreachable =
    "无法连接服务器，请检查内网地址、端口和网络 / Check server address, port and network";
inline constexpr const char* kNotKestruneOrigin =
    "服务器未就绪或地址不是 kestrune 服务入口 / Server unavailable or not an kestrune origin";
inline constexpr const char* kInvalidServerInfo =
    "地址未返回有效的 kestrune 服务信息 / Not a valid kestrune server response";
inline constexpr const char* kServerUnreachable = "无法连接服务器，请检查地址和网络 / Unable to reach the server";
inline constexpr const char* kInvalidResponse = "服务器响应无效 / Invalid server response";
inline constexpr const char* kLoginRejected =
    "登录未通过，请检查账号状态和验证结果 / Login rejected; check your account and verification";
inline constexpr const char* kWrongPassword = "账号或密码错误 / Incorrect username or password";
inline constexpr const char* kTooManyAttempts = "尝试次数过多，请稍后重试 / Too many attempts; try again later";
inline constexpr const char* kServerNotReady =
    "服务器尚未就绪，请联系管理员 / Server is not ready; contact your administrator";
inline constexpr const char* kUnexpectedLoginResponse = "登录服务响应异常 / Unexpected login service response";
inline constexpr const char* kMissingCaptchaConfig =
    "服务器未返回登录验证配置 / Missing login verification configuration";
inline constexpr const char* kInvalidCredentialsInput = "请填写有效的账号和密码 / Enter your username and password";
inline constexpr const char* kMissingLoginSession = "服务器未返回登录凭证 / Missing login session";
inline constexpr const char* kInvalidPairingCode = "请输入有效的设备配对码";
inline constexpr const char* kUnsupportedPlatform = "企业客户端仅支持 Windows 和 macOS";
inline constexpr const char* kDisconnectFirst = "请先断开当前设备再重新配对";
inline constexpr const char* kPairingFailed = "配对失败：请检查公司 TLS 证书、服务开关及配对码有效期";
inline constexpr const char* kPairingCancelled = "配对已取消";
inline constexpr const char* kDeviceNotConnected = "本地设备未连接公司服务，请在设置中重新连接";
inline constexpr const char* kConnectDeviceFirst = "请先连接设备 / Connect device first";
// Errors of the device channel.
inline constexpr const char* kChannelRejected = "device channel rejected";
inline constexpr const char* kIncompatibleProtocol = "incompatible device protocol";

// The default device name when the host name does not fit.
inline constexpr const char* kDefaultDeviceName = "kestrune desktop";
inline constexpr const char* kDevicePlatform = "windows";

struct LoginInput {
  std::string Address;
  std::string Username;
  std::string Password;
  std::string CaptchaToken;
  bool Remember = false;
};
Result<LoginInput> loginInputFromJson(const json::value& value);

struct LoginResult {
  std::string AccessToken;
};

struct CaptchaConfig {
  std::string Provider;
  std::string SiteKey;
};
// {"provider", "site_key" (left out when empty)}
json::object captchaConfigToJson(const CaptchaConfig& config);

struct Status {
  std::string State = "unpaired";  // unpaired, connecting, online, reconnecting, disconnected
  std::string DeviceID;
  std::int64_t OwnerUserID = 0;
  std::int64_t ExpiresAt = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
json::object statusToJson(const Status& status);

struct RuntimeIdentity {
  company::Status status;
  std::string credential;
};

// What the device channel tells whoever watches it (the desktop's
// notifications and tray icon). Handlers run on the channel's own threads,
// never with the client's lock held, and must return at once: a file call
// waits for onFileCall before its answer is sent.
struct ChannelEvents {
  // The device state changed to now. reason says why a session ended:
  // "expired" (it reached its end), "server" (the server ended it or
  // refused to take it back), empty for everything else.
  std::function<void(const Status& now, const std::string& reason)> onStatus;
  // A file tool call has been carried out, with the result about to be sent.
  std::function<void(const files::Frame& call, const files::FileResult& result)> onFileCall;
};

// Timings of the device channel; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds heartbeat{15'000};
  std::chrono::milliseconds silence{45'000};
  std::chrono::milliseconds firstBackoff{1'000};
  std::chrono::milliseconds maxBackoff{30'000};
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds send{5'000};
  std::chrono::milliseconds revoke{1'000};
  // Journal of file writes; unset means the per-user configuration directory.
  std::optional<std::filesystem::path> journal;
  files::JournalRetention journalRetention;
  // Runs a file tool call; unset means Execute of the client's Files. A seam
  // for tests that need calls which take their time.
  std::function<files::FileResult(const Context&, const files::Frame&)> execute;
};

// Strict form of a server root: "http" or "https", "://", host and optional port.
Result<std::string> BaseURL(std::string_view address);
// Lenient form for typed input: "https://" is assumed when no scheme is given.
Result<std::string> ServerAddress(std::string_view address);
// The device channel endpoint of a root: "ws(s)://host[:port]/api/devices/ws".
std::string channelURL(std::string_view root);
// The name a device reports: the host name when it is 1 to 80 bytes, else the default.
std::string deviceName(std::string_view hostName);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Ends the device session's tasks, without revoking the device, and waits for them.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The normalised root when the address answers like a company server.
  Result<std::string> CheckServer(const Context& ctx, std::string_view address) const;
  Result<CaptchaConfig> LoginConfig(const Context& ctx, std::string_view address) const;
  // *root receives the normalised root whenever the request was sent.
  Result<LoginResult> Login(const Context& ctx, const LoginInput& input, std::string* root = nullptr) const;

  company::Status Status() const;
  // Pairs this desktop as a device of the server at root (already normalised).
  Result<void> Pair(const Context& ctx, std::string_view root, std::string_view code,
                    std::string_view name, std::string_view platform);
  // Gives up the device session (telling the server first when revoke is true)
  // and waits until its tasks have ended.
  void Close(bool revoke);
  Result<company::RuntimeIdentity> RuntimeIdentity() const;
  // Replaces the watchers of the device channel.
  void setEvents(ChannelEvents events);

  std::vector<files::Grant> Grants() const;
  Result<files::Grant> AddGrant(const Context& ctx, const std::filesystem::path& directory,
                                bool writable, bool consent);
  Result<void> RevokeGrant(const Context& ctx, std::string_view id);

  std::vector<files::FileResult> Results() const;
  Result<std::filesystem::path> ResultPath(std::string_view operationID) const;

  files::Files& Files();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<Client> NewClient(ClientOptions options = {});

}  // namespace kestrune::company
