/*
 * Reads the manifest address from the settings file and offers the field helpers that the manifest
 * decoder uses as well. A missing root, a missing file, a null document and an absent field all
 * give an empty address, which callers take as not configured.
 */
#include "updater/settings.h"

#include "base/ascii.h"
#include "platform/files.h"
#include "updater/layout.h"

namespace halvirvpn::updater {

base::Result<std::string> decodeUpdateSettings(std::string_view bytes) {
  auto document = base::json::parse(bytes);
  if (!document) return document.error();
  std::string manifestUrl;
  if (document->is_null()) return manifestUrl;
  if (!document->is_object()) return base::makeError("settings must be a JSON object");
  for (const auto& [key, value] : document->items()) {
    // A field of another name is an error here, so a misspelled setting is reported instead of
    // being silently without effect.
    if (!keyNamesField(key, "manifest_url")) return base::errorf("unknown field \"{}\"", key);
    HALVIRVPN_TRY(readTextField(value, "manifest_url", manifestUrl));
  }
  return manifestUrl;
}

bool keyNamesField(std::string_view key, std::string_view field) { return base::equalsIgnoringAsciiCase(key, field); }

base::Status readTextField(const base::json::Json& value, std::string_view field, std::string& out) {
  // Null is a success that leaves out untouched, so the caller's default stays.
  if (value.is_null()) return base::Status::success();
  if (!value.is_string()) return base::errorf("field \"{}\" must be a string", field);
  out = value.get<std::string>();
  return base::Status::success();
}

base::Result<std::string> loadUpdateSettings(const std::string& root) {
  if (root.empty()) return std::string();
  // The extra byte lets the size check below tell a file of exactly 32768 bytes, which is
  // accepted, from a larger one.
  auto content = platform::readFile(joinPath(root, kSettingsFileName), kSettingsLimitBytes + 1);
  if (!content) {
    if (content.error().notFound()) return std::string();
    return content.error().wrap("could not read update settings");
  }
  if (content->size() > kSettingsLimitBytes) return base::makeError("update settings exceed size limit");
  auto manifestUrl = decodeUpdateSettings(*content);
  if (!manifestUrl) return manifestUrl.error().wrap("invalid update settings");
  return manifestUrl;
}

}  // namespace halvirvpn::updater
