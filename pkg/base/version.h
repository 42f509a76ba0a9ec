// The program's build constants, shared by the command line, the upgrader and
// the window.
#pragma once

#include <string_view>

namespace orvane::base {

inline constexpr std::string_view kVersion = "1.0.15";
inline constexpr std::string_view kCommit = "dev";

// The operating-system and architecture words of the build.
#if defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#else
inline constexpr std::string_view kBuildOS = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace orvane::base
