// What a ZIP entry is and which permission bits it carries, read from its
// central-directory header according to the system that made it.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvirvpn::updater {

enum class EntryKind { Directory, Regular, SymbolicLink, NamedPipe, CharacterDevice, BlockDevice, Socket };

struct EntryType {
  EntryKind kind = EntryKind::Regular;
  std::uint32_t permissions = 0;
};

// `hostSystem` is the high byte of "version made by"; `externalAttributes`
// the header's external file attributes.
EntryType entryType(std::string_view name, std::uint8_t hostSystem, std::uint32_t externalAttributes);

// The permission bits an extracted file is created with.
std::uint32_t extractedFileMode(std::uint32_t entryPermissions);

}  // namespace halvirvpn::updater
