#pragma once

#include <string_view>

namespace kestrune::localui {

// The page behind the boot address: it keeps the interface language the
// desktop passed in the query and moves on to the workspace's hand-off page
// with the same fragment, dropping the query (and with it nothing secret:
// the key travels in the path and is spent by then).
std::string_view bootPageHtml();

}  // namespace kestrune::localui
