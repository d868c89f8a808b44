// Results and errors shared by every component.
//
// Operations that can fail return Result<T>; the Error carries the text exactly
// as the system shows it. Wrapping prefixes a short lower-case context and ": ",
// so a message reads from the outermost step to the root cause.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

  // "context: message"
  Error wrap(std::string_view context) const {
    std::string out(context);
    out += ": ";
    out += message_;
    return Error(std::move(out));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// return fail("unsupported locale");
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// return wrapped("enable autostart", r.error());
inline std::unexpected<Error> wrapped(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(cause.wrap(context));
}

// Text of an errno value, as strerror gives it.
std::string errnoText(int err);

// "context: strerror(errno)"
Error systemError(std::string_view context, int err);

}  // namespace kestrune
