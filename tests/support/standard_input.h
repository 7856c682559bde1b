// Standard input of the test process replaced for a scope: by a pipe the
// test writes to, by a file's content, or closed; restored afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvirvpn::testing {

class StandardInput {
 public:
  // A pipe whose write end the test holds.
  StandardInput() : saved_(::dup(STDIN_FILENO)) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writeEnd_ = ends[1];
  }
  // `content` then end of input, or closed for nullopt.
  explicit StandardInput(const std::optional<std::string>& content) : StandardInput() {
    if (!content) {
      ::close(STDIN_FILENO);
    } else {
      write(*content);
    }
    closeWriteEnd();
  }
  ~StandardInput() {
    closeWriteEnd();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  void write(std::string_view data) { (void)!::write(writeEnd_, data.data(), data.size()); }
  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

 private:
  int saved_;
  int writeEnd_ = -1;
};

}  // namespace halvirvpn::testing
