// Folder security judged from owners and access lists written in the
// security descriptor language; the system under test need not let us set
// them on a real folder.
#include "platform/windows/folder_security.h"

#include <sddl.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace halvirvpn::platform::windows {
namespace {

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::array<BYTE, 256> buffer{};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size()), &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

FolderTrust judge(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  const FolderTrust trust = judgeFolder(descriptor);
  ::LocalFree(descriptor);
  return trust;
}

TEST(FolderSecurity, OwnersAndWhoMayChangeTheFolder) {
  const std::wstring me = currentUserSid();
  // Full access for us, the system and the administrators, read for everyone.
  const std::wstring usual = L"D:(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
  const struct {
    std::wstring sddl;
    FolderTrust expected;
  } cases[] = {
      {L"O:" + me + usual, FolderTrust::Trusted},
      {L"O:SY" + usual, FolderTrust::Trusted},
      {L"O:BA" + usual, FolderTrust::Trusted},
      {L"O:BU" + usual, FolderTrust::OwnedByAnother},
      {L"O:" + me + usual + L"(A;;0x2;;;BU)", FolderTrust::WritableByOthers},             // may add files
      {L"O:" + me + usual + L"(A;;0x40;;;AU)", FolderTrust::WritableByOthers},            // may delete entries
      {L"O:" + me + usual + L"(A;;WD;;;WD)", FolderTrust::WritableByOthers},              // may change the access list
      {L"O:" + me + usual + L"(A;OICIIO;FA;;;CO)", FolderTrust::Trusted},                  // only for what is made inside
      {L"O:" + me + usual + L"(A;OICIIO;FA;;;BU)", FolderTrust::Trusted},
      {L"O:" + me + usual + L"(D;;FA;;;BU)", FolderTrust::Trusted},                        // a denial takes away
      {L"O:" + me + L"D:(A;;FA;;;OW)(A;;0x1200a9;;;BU)", FolderTrust::Trusted},            // the owner's own entry
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.sddl), c.expected) << std::string(c.sddl.begin(), c.sddl.end());

  // No access list at all lets everyone do anything.
  PSID owner = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(me.c_str(), &owner));
  SECURITY_DESCRIPTOR open{};
  ::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&open, owner, FALSE);
  ::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  EXPECT_EQ(judgeFolder(&open), FolderTrust::WritableByOthers);
  ::LocalFree(owner);
}

}  // namespace
}  // namespace halvirvpn::platform::windows
