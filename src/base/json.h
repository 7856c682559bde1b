// JSON reading and writing on nlohmann::json, with the program's output rules.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/secret_memory.h"

namespace halvirvpn::base::json {

using Json = nlohmann::json;             // objects with keys in ascending order
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

// Parses exactly one JSON value, white space around it allowed. Errors:
// "multiple JSON values" when a second value follows, "unexpected NUL byte at
// offset N" for a NUL byte anywhere, else the reader's own description.
Result<Json> parse(std::string_view text);
Result<OrderedJson> parseOrdered(std::string_view text);
// The same for texts that carry secrets: the tree and everything the reader
// held are in wiping memory. Every fault is "invalid JSON".
Result<SecretJson> parseSecret(std::string_view text);
Result<SecretOrderedJson> parseSecretOrdered(std::string_view text);

// Compact encoding (no spaces, no line feed) with <, >, & and U+2028 / U+2029
// inside strings written as \u003c, \u003e, \u0026, \u2028, \u2029.
std::string encode(const Json& value);
std::string encode(const OrderedJson& value);

// The same compact form of a JSON text, keeping numbers and members exactly as
// written (a raw reply printed on one line). The text must be valid JSON. No
// copy of it stays behind but the result.
Result<std::string> compact(std::string_view text);

}  // namespace halvirvpn::base::json
