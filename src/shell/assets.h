// The web assets held inside the executable (the assets/ folder and the files
// the build generates into it), looked up by their path without a leading "/".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

std::optional<std::string_view> findAsset(std::string_view path);
std::vector<std::string_view> assetNames();

}  // namespace kestrune
