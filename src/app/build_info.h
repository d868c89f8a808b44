// What this build is: the product's name, version and the source revision it
// was built from.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::app {

std::string_view productName();
std::string_view productVersion();
// A short commit id, with "-modified" when the checkout had uncommitted
// changes; "unknown" for a build outside a checkout.
std::string_view sourceRevision();
// "Linux x86_64" and the like, for the first line of the log.
std::string platformDescription();

}  // namespace kestrune::app
