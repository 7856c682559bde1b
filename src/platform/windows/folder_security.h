// Whether a folder may hold secrets, judged from its security descriptor as
// the POSIX side judges owner and mode bits: owned by the user, SYSTEM or the
// Administrators, and no one else allowed to add, remove or re-permit what
// is in it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace halvirvpn::platform::windows {

enum class FolderTrust { Trusted, OwnedByAnother, WritableByOthers };

FolderTrust judgeFolder(PSECURITY_DESCRIPTOR descriptor);

// The owner alone: what counts for a symbolic link or junction itself.
bool ownedByTrusted(PSECURITY_DESCRIPTOR descriptor);

// The owner and access list of an open file or folder.
using SecurityDescriptor = std::unique_ptr<void, decltype(&::LocalFree)>;
base::Result<SecurityDescriptor> securityOf(HANDLE handle, const std::string& path);

}  // namespace halvirvpn::platform::windows
