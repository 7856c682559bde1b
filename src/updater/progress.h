// The download's progress for a person at a terminal: one line redrawn in
// place with the bytes received, the total when the server declared it, and
// the mean rate since the download began.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace halvirvpn::updater {

// "12.5 MiB / 90.0 MiB  3.1 MiB/s"; "?" for an undeclared total.
std::string formatProgress(std::uint64_t received, std::optional<std::uint64_t> total,
                           std::chrono::nanoseconds elapsed);

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& terminal);
  // Shows the last figures and ends the line, when one was begun.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Redraws at most every kRedrawInterval, and when the total is reached.
  void update(std::uint64_t received, std::optional<std::uint64_t> total);

  static constexpr std::chrono::milliseconds kRedrawInterval{100};

 private:
  using Clock = std::chrono::steady_clock;
  void draw(Clock::time_point now);

  std::ostream& out_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point drawnAt_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  bool begun_ = false;
  bool behind_ = false;  // figures newer than the line shows
  std::size_t width_ = 0;
};

}  // namespace halvirvpn::updater
