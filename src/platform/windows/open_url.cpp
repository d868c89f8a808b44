#include "platform/open_url.h"

#include <windows.h>

#include "platform/windows/win_util.h"

namespace kestrune::platform {

Result<void> openAddress(const std::string& url) {
  if (url.empty() || url.find_first_of("\"\r\n") != std::string::npos)
    return fail("invalid address");
  return win::startDetached(L"rundll32 url.dll,FileProtocolHandler " + win::widen(url));
}

Result<void> revealFile(const std::string& path) {
  // One argument: "/select," followed by the path, quoted as a whole.
  return win::startDetached(L"explorer.exe " + win::quoteArg(L"/select," + win::widen(path)));
}

}  // namespace kestrune::platform
