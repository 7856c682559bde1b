// The profile file as loaded at the start of every account command.
//
// Input: a first byte, then the file content. An odd first byte seals the
// content first, so the reader behind the envelope is reached too. Whatever
// loads must save and load again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "account/profile.h"
#include "account/sealed_secret.h"
#include "scratch_folder.h"

using namespace halvirvpn;

namespace {

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
}

bool sameProfile(const account::AccountProfile& a, const account::AccountProfile& b) {
  return a.URL == b.URL && a.Username == b.Username && a.Token == b.Token && a.PrivateKey == b.PrivateKey &&
         a.PublicKey == b.PublicKey;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_DATA_HOME", fuzz::scratchFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string sealed;
  if (data[0] & 1) {
    auto result = account::sealLocalSecretJSON(content);
    if (!result) return 0;
    sealed = std::move(*result);
    content = sealed;
  }
  const std::string path = (fuzz::scratchFolder() / "profile" / "account.json").string();
  const std::string saved = (fuzz::scratchFolder() / "profile" / "saved.json").string();
  // Saving trusts only private folders inside the data folder.
  std::filesystem::create_directories(fuzz::scratchFolder() / "profile");
  std::filesystem::permissions(fuzz::scratchFolder() / "profile", std::filesystem::perms::owner_all);
  writeFile(path, content);

  auto profile = account::loadAccountProfile(path);
  if (!profile) {
    if (profile.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (!account::saveAccountProfile(saved, *profile)) __builtin_trap();
  auto reloaded = account::loadAccountProfile(saved);
  if (!reloaded || !sameProfile(*profile, *reloaded)) __builtin_trap();
  return 0;
}
