// The platform's table of file name extensions and media types.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::artifacts {

// Media type (without parameters) registered for the path's last extension,
// compared without regard to case; empty when there is none.
std::string mediaTypeForPath(std::string_view path);

// The preferred extension (with its dot) for a media type, compared without
// regard to case and parameters; empty when the table has none.
std::string extensionForMediaType(std::string_view mediaType);

}  // namespace kestrune::artifacts
