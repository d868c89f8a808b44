// The HTTP side of the client: root addresses, the server check and sign-in.
#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "company/client_impl.h"

namespace kestrune::company {

namespace {

// Passed to send with every request made here. An answer flagged bodyTooLarge is refused before
// any parsing.
constexpr std::size_t kAnswerLimit = 65536;

constexpr auto trimSpace = ascii::trim;

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  // Going through unsigned char matters because std::tolower is undefined for negative values,
  // which bytes above 0x7F give where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member of the expected JSON type, absent (or null), or a decoding failure.
template <class T>
Result<std::optional<T>> member(const json::object& object, std::string_view key);

template <>
Result<std::optional<std::string>> member(const json::object& object, std::string_view key) {
  const json::value* v = findField(object, key);
  // Callers can't tell a missing key from an explicit null. Both come back as a successful empty
  // optional, while a wrong type is an error, so {"remember": null} reads as false but
  // {"remember": "yes"} fails the whole decoding.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fail("json: wrong type for " + std::string(key));
  return std::optional<std::string>(std::string(v->get_string()));
}

template <>
Result<std::optional<bool>> member(const json::object& object, std::string_view key) {
  const json::value* v = findField(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_bool()) return fail("json: wrong type for " + std::string(key));
  return std::optional<bool>(v->get_bool());
}

// Decoding a JSON answer into a record: null leaves the record empty, any
// other non-object fails.
Result<const json::object*> recordOf(const json::value& value) {
  // Static, so the pointer returned for null stays valid. For an object the pointer leads into
  // value itself, so the caller must keep that value alive while using the record.
  static const json::object empty;
  if (value.is_null()) return &empty;
  if (!value.is_object()) return fail("json: not an object");
  return &value.get_object();
}

}  // namespace

Result<std::string> BaseURL(std::string_view address) {
  auto refuse = [] { return fail(kRootAddressHint); };
  std::string_view text = trimSpace(address);
  // The parsed URL is a view into the caller's characters, so address must stay alive until the
  // result string has been built.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return refuse();
  std::string scheme = lowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return refuse();
  if (!parsed->has_authority()) return refuse();  // opaque form such as "http:host"
  if (parsed->has_userinfo()) return refuse();
  if (parsed->encoded_host().empty()) return refuse();
  // Only non-empty parts are refused. A bare "?" or "#" at the end passes and is dropped, since
  // the result is assembled from scheme, host and port alone.
  if (!parsed->encoded_query().empty() || !parsed->encoded_fragment().empty()) return refuse();
  auto path = parsed->encoded_path();
  if (!path.empty() && path != "/") return refuse();
  return scheme + "://" + std::string(parsed->encoded_host_and_port());
}

Result<std::string> ServerAddress(std::string_view address) {
  std::string text(trimSpace(address));
  // Without the prefix, "intranet:8080" would be read as a URL with the scheme "intranet" and be
  // refused. Empty text is left as it is, so BaseURL rejects it with the usual hint.
  if (!text.empty() && text.find("://") == std::string::npos) text = "https://" + text;
  return BaseURL(text);
}

json::object captchaConfigToJson(const CaptchaConfig& config) {
  json::object out;
  out["provider"] = config.Provider;
  if (!config.SiteKey.empty()) out["site_key"] = config.SiteKey;
  return out;
}

Result<LoginInput> loginInputFromJson(const json::value& value) {
  auto record = recordOf(value);
  if (!record) return fail(record.error());
  const json::object& o = **record;
  LoginInput in;
  // Each key is paired with the field it fills. An absent key leaves the field empty, and the
  // first wrong type ends the decoding; whether the values are usable is checked later, in Login.
  for (auto [key, field] : {std::pair{"address", &in.Address}, std::pair{"username", &in.Username},
                            std::pair{"password", &in.Password},
                            std::pair{"captcha_token", &in.CaptchaToken}}) {
    auto v = member<std::string>(o, key);
    if (!v) return fail(v.error());
    if (*v) *field = **v;
  }
  auto remember = member<bool>(o, "remember");
  if (!remember) return fail(remember.error());
  in.Remember = remember->value_or(false);
  return in;
}

Result<std::string> Client::CheckServer(const Context& ctx, std::string_view address) const {
  auto root = ServerAddress(address);
  if (!root) return root;
  Context limited = ctx.withTimeout(std::chrono::seconds(10));
  net::HttpRequest request;
  request.url = *root + "/api/setup/status";
  request.headers.push_back({"Accept", "application/json"});
  auto response = impl_->httpClient.send(limited, request, kAnswerLimit);
  limited.cancel();
  // The scheme picks the text, because only the HTTPS one asks the user to look at the certificate
  // as well.
  if (!response) return fail(root->starts_with("https://") ? kHttpsUnreachable : kHttpUnreachable);
  if (response->status != 200) return fail(kNotKestruneOrigin);
  if (response->bodyError || response->bodyTooLarge) return fail(kInvalidServerInfo);
  auto parsed = parseJson(response->body);
  if (!parsed) return fail(kInvalidServerInfo);
  auto record = recordOf(*parsed);
  if (!record) return fail(kInvalidServerInfo);
  auto setupRequired = member<bool>(**record, "setup_required");
  // Only the presence and boolean type of the field count as proof of a company server. Both true
  // and false are accepted.
  if (!setupRequired || !*setupRequired) return fail(kInvalidServerInfo);
  return root;
}

// Sends a POST with a JSON body when body is given; otherwise the request keeps its default method
// and has no body.
Result<json::value> Client::Impl::authJSON(const Context& ctx, const std::string& root,
                                           std::string_view path, const json::object* body) const {
  Context limited = ctx.withTimeout(std::chrono::seconds(20));
  net::HttpRequest request;
  request.url = root + std::string(path);
  request.headers.push_back({"Accept", "application/json"});
  if (body) {
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = toJson(*body, JsonStyle{.indent = 0, .escapeHtml = true});
  }
  auto response = httpClient.send(limited, request, kAnswerLimit);
  limited.cancel();
  if (!response) return fail(kServerUnreachable);
  // Checked before the status, so a 401 whose body could not be read reports an invalid response,
  // not a wrong password.
  if (response->bodyError || response->bodyTooLarge) return fail(kInvalidResponse);
  switch (response->status) {
    case 200: {
      auto parsed = parseJson(response->body);
      // The recordOf check is a promise to callers: LoginConfig and Login dereference recordOf on
      // a successful answer without testing it again.
      if (!parsed || !recordOf(*parsed)) return fail(kInvalidResponse);
      return parsed;
    }
    case 400:
    case 403:
      return fail(kLoginRejected);
    case 401:
      return fail(kWrongPassword);
    case 429:
      return fail(kTooManyAttempts);
    case 503:
      return fail(kServerNotReady);
    default:
      return fail(kUnexpectedLoginResponse);
  }
}

// Makes two requests in turn, the server check with its ten second limit and then the captcha
// query with twenty. A missing site key is accepted, a missing provider is not.
Result<CaptchaConfig> Client::LoginConfig(const Context& ctx, std::string_view address) const {
  auto root = CheckServer(ctx, address);
  if (!root) return fail(root.error());
  auto answer = impl_->authJSON(ctx, *root, "/api/auth/captcha", nullptr);
  if (!answer) return fail(answer.error());
  const json::object& o = **recordOf(*answer);
  auto provider = member<std::string>(o, "provider");
  auto siteKey = member<std::string>(o, "site_key");
  if (!provider || !siteKey) return fail(kInvalidResponse);
  CaptchaConfig config{provider->value_or(""), siteKey->value_or("")};
  if (config.Provider.empty()) return fail(kMissingCaptchaConfig);
  return config;
}

Result<LoginResult> Client::Login(const Context& ctx, const LoginInput& input, std::string* rootOut) const {
  // Cleared first, so input refused before sending can't leave the root of an earlier attempt
  // behind.
  if (rootOut) rootOut->clear();
  auto root = ServerAddress(input.Address);
  if (!root) return fail(root.error());
  std::string_view username = trimSpace(input.Username);
  // Emptiness is tested on the trimmed name but length on the name as typed, so 318 letters with
  // three spaces around them are refused. The password is never trimmed, and an empty captcha
  // token is let through.
  if (username.empty() || input.Password.empty() || input.Username.size() > 320 ||
      input.Password.size() > 4096 || input.CaptchaToken.size() > 4096)
    return fail(kInvalidCredentialsInput);
  json::object body;
  body["captcha_token"] = input.CaptchaToken;
  body["password"] = input.Password;
  body["username"] = username;
  // Set before the request, so the caller has the root even when the sign-in fails.
  if (rootOut) *rootOut = *root;
  auto answer = impl_->authJSON(ctx, *root, "/api/auth/login", &body);
  if (!answer) return fail(answer.error());
  auto token = member<std::string>(**recordOf(*answer), "access_token");
  if (!token) return fail(kInvalidResponse);
  // A missing, null or empty token ends as a missing session, whereas a token of the wrong type
  // was already reported as an invalid response.
  LoginResult result{token->value_or("")};
  if (result.AccessToken.empty()) return fail(kMissingLoginSession);
  return result;
}

}  // namespace kestrune::company
