/*
 * Judges a folder by its security descriptor: the owner, then the allow entries of the access
 * list, are compared with a small set of accounts. That set is built anew for each verdict from
 * the process token and well-known SIDs. An account that cannot be looked up is left out, which
 * makes the verdict stricter. securityOf fetches the descriptor from an open handle; the judging
 * functions only read it.
 */
#include "platform/windows/folder_security.h"

#include <aclapi.h>

#include <array>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"

namespace halvirvpn::platform::windows {
namespace {

// Rights over a folder that let someone put, remove or redirect what is in it.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user, the system, the administrators, and the owner's own entry.
class TrustedAccounts {
 public:
  TrustedAccounts() {
    HANDLE raw = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      const Handle token(raw);
      DWORD size = 0;
      ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
      // The first call only reports the size, since the SID after TOKEN_USER varies in length. An
      // empty user_ marks a failed lookup.
      user_.resize(size);
      if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) user_.clear();
    }
    for (auto [kind, sid] : {std::pair{WinLocalSystemSid, &system_}, std::pair{WinBuiltinAdministratorsSid, &administrators_},
                             std::pair{WinCreatorOwnerRightsSid, &ownerRights_}}) {
      DWORD length = SECURITY_MAX_SID_SIZE;
      if (!::CreateWellKnownSid(kind, nullptr, sid->data(), &length)) sid->fill(0);
    }
  }

  bool contains(PSID sid) const {
    if (sid == nullptr) return false;
    if (!user_.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid)) return true;
    for (const auto* trusted : {&system_, &administrators_, &ownerRights_}) {
      auto* known = const_cast<BYTE*>(trusted->data());
      // A SID that could not be created was zeroed; IsValidSid rejects its revision 0, so it
      // matches nobody.
      if (::IsValidSid(known) && ::EqualSid(sid, known)) return true;
    }
    return false;
  }

 private:
  // TOKEN_USER points to its SID within these same bytes, so a copied vector would still refer to
  // the first one's memory.
  std::vector<BYTE> user_;
  std::array<BYTE, SECURITY_MAX_SID_SIZE> system_{}, administrators_{}, ownerRights_{};
};

// The result points into the descriptor and must not outlive it; null matches no account in
// contains().
PSID ownerOf(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return nullptr;
  return owner;
}

bool writableByOthers(PSECURITY_DESCRIPTOR descriptor, const TrustedAccounts& trusted) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return true;
  if (!present || dacl == nullptr) return true;  // no access list: everyone may do anything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Denials only take away; an entry only for what is made inside is not about the folder.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // One shared bit is enough: mask 0x120089 (plain read) shares none and passes, while 0x1201BF
    // (read and write) includes FILE_ADD_FILE, 0x2.
    if ((allowed->Mask & kChangeRights) != 0 && !trusted.contains(&allowed->SidStart)) return true;
  }
  return false;
}

}  // namespace

FolderTrust judgeFolder(PSECURITY_DESCRIPTOR descriptor) {
  const TrustedAccounts trusted;
  // Checked first, so a folder that fails both tests is reported as OwnedByAnother.
  if (!trusted.contains(ownerOf(descriptor))) return FolderTrust::OwnedByAnother;
  if (writableByOthers(descriptor, trusted)) return FolderTrust::WritableByOthers;
  return FolderTrust::Trusted;
}

bool ownedByTrusted(PSECURITY_DESCRIPTOR descriptor) { return TrustedAccounts().contains(ownerOf(descriptor)); }

base::Result<SecurityDescriptor> securityOf(HANDLE handle, const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  // GetSecurityInfo returns its error code directly, so that is passed on instead of the last
  // error.
  if (code != ERROR_SUCCESS) return pathError("read the security of", path, code);
  return SecurityDescriptor(descriptor, &::LocalFree);
}

}  // namespace halvirvpn::platform::windows
