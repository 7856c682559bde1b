// The update settings "update.json" of a managed installation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace halvirvpn::updater {

inline constexpr std::size_t kSettingsLimitBytes = 32768;

// The manifest URL as written (untrimmed); empty when the root is empty or
// has no settings file.
base::Result<std::string> loadUpdateSettings(const std::string& root);
// The manifest URL of the settings file's content.
base::Result<std::string> decodeUpdateSettings(std::string_view bytes);

// The members of a JSON object are matched to a record's fields by name,
// exactly or else without regard to letter case. Reports whether `key`
// names the field `field`.
bool keyNamesField(std::string_view key, std::string_view field);

// A text field's value: a JSON string, or null for "leave as it is".
base::Status readTextField(const base::json::Json& value, std::string_view field, std::string& out);

}  // namespace halvirvpn::updater
