// The address field that SOCKS5 requests, replies and datagrams share:
// ATYP ADDR PORT.
#pragma once

#include <span>
#include <vector>

#include "proxy/socks5.h"

namespace halvirvpn::proxy::socks5 {

// Reads the field at the front of `bytes`; Done::consumed is its length.
Step<Destination, Reply> parseAddress(std::span<const std::byte> bytes);
// A name must be 1-255 bytes.
void appendAddress(std::vector<std::byte>& out, const Destination& destination);

}  // namespace halvirvpn::proxy::socks5
