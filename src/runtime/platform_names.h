// Names of the runtime package that depend on the system the desktop is built for.
#pragma once

namespace kestrune::runtime {

#ifdef _WIN32
inline constexpr const char* kPackagePlatform = "windows-amd64";
inline constexpr const char* kManifestPlatform = "windows";
inline constexpr const char* kToolSuffix = ".exe";
inline constexpr const char* kInterpreterPath = "runtime/python.exe";
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr const char* kPackagePlatform = "linux-amd64";
inline constexpr const char* kManifestPlatform = "linux";
inline constexpr const char* kToolSuffix = "";
inline constexpr const char* kInterpreterPath = "runtime/bin/python3";
inline constexpr char kPathListSeparator = ':';
#endif
inline constexpr const char* kManifestArch = "amd64";
inline constexpr const char* kManifestName = "company-runtime-manifest.json";
inline constexpr const char* kLauncherName = "launch.py";

}  // namespace kestrune::runtime
