// The managed installation: a root holding every installed version side by
// side under "versions", the pointer naming the current one, the update
// settings and the update lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::updater {

#ifdef _WIN32
inline constexpr std::string_view kPlatformKey = "windows-amd64";
inline constexpr std::string_view kProgramFileName = "halvirvpn.exe";
#else
inline constexpr std::string_view kPlatformKey = "linux-amd64";
inline constexpr std::string_view kProgramFileName = "halvirvpn";
#endif

inline constexpr std::string_view kVersionsDirName = "versions";
inline constexpr std::string_view kPointerFileName = "current-version";
inline constexpr std::string_view kSettingsFileName = "update.json";
inline constexpr std::string_view kVersionMarkerName = ".halvirvpn-version";
inline constexpr std::string_view kLockFileName = ".update.lock";

// Joins path elements with the platform's separator.
std::string joinPath(std::string_view base, std::string_view name);

// A name for a new temporary file or folder: prefix, random part, suffix.
std::string temporaryName(std::string_view prefix, std::string_view suffix);

// From HALVIRVPN_HOME, else from the executable's place under
// ".../versions/<version>/"; nothing when neither gives a root.
std::optional<std::string> installRoot();

// The version the pointer names, or `builtIn` without a pointer (or root).
base::Result<std::string> currentVersion(const std::string& root, std::string_view builtIn);

// Whether `directory` is a complete installation of exactly `version`.
bool installedVersion(const std::string& directory, std::string_view version);

// Switches the pointer to `version` in one durable step.
base::Status writeCurrentVersion(const std::string& root, std::string_view version);

base::Status replaceCurrentVersionFile(const std::string& source, const std::string& target);

}  // namespace halvirvpn::updater
