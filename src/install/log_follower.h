// Following the installer's log: colour stripping, the sentinels the
// wrapper appends, and the view of the last lines, read whole or fed in
// chunks as the log grows.
//
// Thread-safety: the functions are pure; a LogFollower is used by one
// thread at a time (the runner guards it with its lock).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Sentinel markers: a marker followed directly by its value.
inline constexpr std::string_view kDoneMarker = "__KESTRUNE_DONE__=";
inline constexpr std::string_view kNeedRebootMarker = "__KESTRUNE_NEED_REBOOT__=";
inline constexpr std::string_view kEnvOnlyMarker = "__KESTRUNE_ENV_ONLY__=";
// Lines a view keeps.
inline constexpr size_t kMaxLines = 400;

// Removes every "\033[" + digits/semicolons + one ASCII letter.
std::string stripColour(std::string_view s);
// The same through a regular expression (the reference form; slow).
std::string stripColourRegex(std::string_view s);

// What the sentinels and lines of a log text say: the first value of each
// sentinel and the last lines without colour and sentinel lines.
struct LogView {
  std::optional<std::string> needReboot;  // first reboot sentinel's value, when not empty
  std::optional<std::string> envOnly;     // first environment-only sentinel's value, when not empty
  std::optional<std::string> doneCode;    // the end sentinel's value, when present
  std::vector<std::string> lines;         // last 400, without colour and sentinels
  bool operator==(const LogView&) const = default;
};
// The whole-text algorithm; `regex` picks the colour stripper.
LogView parseLogWhole(std::string_view content, bool regex = true);

// The same view, fed in chunks: colour sequences and sentinels may straddle
// chunk borders. Cost per chunk: the chunk plus the last 400 lines, also
// while the text ends inside an unfinished colour sequence and after reboot
// or environment-only sentinels (their edits are made once, when the lines
// holding them are complete).
class LogFollower {
 public:
  void clear();
  void append(std::string_view raw);
  LogView view() const;
  size_t rawSize() const { return rawSize_; }

 private:
  std::string text_;     // colour-stripped text of every byte but `pending_`
  std::string pending_;  // raw tail that may still become a colour sequence
  size_t rawSize_ = 0;
  size_t searched_ = 0;  // marker search covered text_[0, searched_)
  size_t firstDone_ = std::string::npos, firstReboot_ = std::string::npos,
         firstEnv_ = std::string::npos;

  // text_[0, end) with the reboot and environment-only sentinels edited out
  // as the whole-text algorithm does, for the sentinel positions it was made
  // from; `done`: the end sentinel inside it.
  struct Head {
    size_t end = 0, reboot = std::string::npos, env = std::string::npos;
    size_t done = std::string::npos;
    std::string text;
    std::optional<std::string> needReboot, envOnly;
  };
  mutable std::optional<Head> head_;
  // The head as the log now stands; none while its values are incomplete.
  std::optional<Head> buildHead() const;
  LogView sentinelView() const;
};

}  // namespace kestrune
