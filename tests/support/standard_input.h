// Standard input of the test process replaced for a scope: by a pipe the
// test writes to, by a file's content, or closed; restored afterwards.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvirvpn::testing {

namespace stdio_detail {
#ifdef _WIN32
// The C runtime's descriptors; replacing descriptor 0 also replaces the
// process's standard input handle.
inline int makePipe(std::array<int, 2>& ends) { return ::_pipe(ends.data(), 1 << 16, _O_BINARY | _O_NOINHERIT); }
inline int duplicate(int fd) { return ::_dup(fd); }
inline int duplicateOnto(int fd, int target) { return ::_dup2(fd, target); }
inline int closeFd(int fd) { return ::_close(fd); }
inline void writeFd(int fd, std::string_view data) { (void)::_write(fd, data.data(), unsigned(data.size())); }
#else
inline int makePipe(std::array<int, 2>& ends) { return ::pipe2(ends.data(), O_CLOEXEC); }
inline int duplicate(int fd) { return ::dup(fd); }
inline int duplicateOnto(int fd, int target) { return ::dup2(fd, target); }
inline int closeFd(int fd) { return ::close(fd); }
inline void writeFd(int fd, std::string_view data) { (void)!::write(fd, data.data(), data.size()); }
#endif
inline constexpr int kStandardInput = 0;
}  // namespace stdio_detail

class StandardInput {
 public:
  // A pipe whose write end the test holds.
  StandardInput() : saved_(stdio_detail::duplicate(stdio_detail::kStandardInput)) {
    std::array<int, 2> ends{};
    if (stdio_detail::makePipe(ends) != 0) return;
    stdio_detail::duplicateOnto(ends[0], stdio_detail::kStandardInput);
    stdio_detail::closeFd(ends[0]);
    writeEnd_ = ends[1];
  }
  // `content` then end of input, or closed for nullopt.
  explicit StandardInput(const std::optional<std::string>& content) : StandardInput() {
    if (!content) {
      stdio_detail::closeFd(stdio_detail::kStandardInput);
    } else {
      write(*content);
    }
    closeWriteEnd();
  }
  ~StandardInput() {
    closeWriteEnd();
    stdio_detail::duplicateOnto(saved_, stdio_detail::kStandardInput);
    stdio_detail::closeFd(saved_);
  }
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  void write(std::string_view data) { stdio_detail::writeFd(writeEnd_, data); }
  void closeWriteEnd() {
    if (writeEnd_ >= 0) stdio_detail::closeFd(writeEnd_);
    writeEnd_ = -1;
  }

 private:
  int saved_;
  int writeEnd_ = -1;
};

}  // namespace halvirvpn::testing
