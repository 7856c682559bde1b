// Wiping the text held inside a JSON tree that carried a secret (a password
// in a request body, a token or private key in a parsed profile).
#pragma once

#include "base/codec.h"
#include "base/json.h"

namespace halvirvpn::account {

template <typename JsonValue>
void wipeStrings(JsonValue& value) {
  if (value.is_string()) {
    base::secureZero(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipeStrings(child);
  }
}

}  // namespace halvirvpn::account
