/*
 * Turns byte counts and elapsed time into one line of text and keeps that line up to date on a
 * stream. Every update stores its figures, but only some are drawn, so a flag remembers when the
 * line lags behind. The destructor draws such leftover figures and moves on to a new line.
 */
#include "updater/progress.h"

#include <array>
#include <fmt/format.h>

namespace halvirvpn::updater {
namespace {

// 5242880 bytes become 5120 and then 5, which gives "5.0 MiB". Division stops at the last unit, so
// larger values just show a larger number.
std::string formatBytes(double bytes) {
  constexpr std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  std::size_t unit = 0;
  for (bytes /= 1024; bytes >= 1024 && unit + 1 < kUnits.size(); bytes /= 1024) ++unit;
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

}  // namespace

std::string formatProgress(std::uint64_t received, std::optional<std::uint64_t> total,
                           std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // With no time elapsed there is no rate to compute, and "-" avoids a division by zero.
  const std::string rate = seconds > 0 ? formatBytes(static_cast<double>(received) / seconds) + "/s" : "-";
  const std::string of = total ? formatBytes(static_cast<double>(*total)) : "?";
  return formatBytes(static_cast<double>(received)) + " / " + of + "  " + rate;
}

ProgressLine::ProgressLine(std::ostream& terminal) : out_(terminal) {}

ProgressLine::~ProgressLine() {
  if (!begun_) return;
  if (behind_) draw(Clock::now());
  out_ << '\n' << std::flush;
}

void ProgressLine::update(std::uint64_t received, std::optional<std::uint64_t> total) {
  received_ = received;
  total_ = total;
  behind_ = true;
  const Clock::time_point now = Clock::now();
  // The first call draws at once, and reaching the total draws even within the interval.
  if (!begun_ || now - drawnAt_ >= kRedrawInterval || (total && received >= *total)) draw(now);
}

void ProgressLine::draw(Clock::time_point now) {
  const std::string text = formatProgress(received_, total_, now - start_);
  // Spaces cover the end of a longer line drawn before.
  out_ << '\r' << text << std::string(width_ > text.size() ? width_ - text.size() : 0, ' ') << std::flush;
  // Kept for the next draw: after 33 characters, a text of 30 is followed by 3 spaces.
  width_ = text.size();
  drawnAt_ = now;
  begun_ = true;
  behind_ = false;
}

}  // namespace halvirvpn::updater
