// Messages of the local UI server, kept in one place.
#pragma once

namespace kestrune::localui {

// Plain literals with static lifetime, so a string_view or pointer to one stays valid for the
// whole run. Being inline, they can be included from several source files and still be one
// definition each.
inline constexpr const char* kInvalidCompanyServer = "invalid company server";
inline constexpr const char* kInvalidOriginRecord = "invalid local UI origin record";
// The adjacent literals join into one message, Chinese first and then English, so the space ending
// the first piece is needed.
inline constexpr const char* kPortOccupied =
    "本地界面端口被占用，请退出其他 kestrune 客户端后重试 / Local UI port is occupied; quit other "
    "kestrune clients";
inline constexpr const char* kOriginsMustRemainSeparate = "company UI origins must remain separate";
inline constexpr const char* kCrossOriginRedirect = "cross-origin API redirect rejected";
inline constexpr const char* kForbidden = "Forbidden";
inline constexpr const char* kNotFound = "404 page not found";
inline constexpr const char* kCompanyServerUnavailable = "Company server unavailable";
inline constexpr const char* kBadRequest = "Bad Request";
inline constexpr const char* kNotImplemented = "Not Implemented";
inline constexpr const char* kHeaderFieldsTooLarge = "Request Header Fields Too Large";

}  // namespace kestrune::localui
