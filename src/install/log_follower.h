// Following the installer's log: colour stripping, the sentinels the
// wrapper appends, and the view of the last lines, read whole or fed in
// chunks as the log grows.
//
// Thread-safety: the functions are pure; a LogFollower is used by one
// thread at a time (the runner guards it with its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// chunk borders. The view's lines are kept as the text grows, so a chunk
// costs in proportion to its own length (and a view, to copying the 400
// lines out), also while the text ends inside an unfinished colour sequence
// and after reboot or environment-only sentinels (their edits are made once,
// when the lines holding them are complete). Until a sentinel's value is
// complete (its marker followed by white space only) a view reads the whole
// text.
class LogFollower {
 public:
  void clear();
  void append(std::string_view raw);
  LogView view() const;
  // The same view with its lines written into `lines` instead (the returned
  // view's `lines` stays empty). When `lines` is the list the last call filled
  // and its owner has only read it since (same buffer, same length), only the
  // lines that changed are written, so the cost follows what was appended
  // rather than the 400 lines; otherwise it is replaced whole.
  LogView viewInto(std::vector<std::string>& lines) const;
  size_t rawSize() const { return rawSize_; }

 private:
  std::string text_;     // colour-stripped text of every byte but `pending_`
  std::string pending_;  // raw tail that may still become a colour sequence
  size_t rawSize_ = 0;
  size_t searched_ = 0;  // marker search covered text_[0, searched_)
  size_t firstDone_ = std::string::npos, firstReboot_ = std::string::npos,
         firstEnv_ = std::string::npos;

  // The last lines of a text that only grows at its end, as the whole-text
  // algorithm cuts them (trailing line breaks dropped, then the last 400).
  class LineTail {
   public:
    LineTail();
    void feed(std::string_view s);
    // Takes back the last `n` bytes fed; they must hold no line break.
    void dropBack(size_t n) { partial_.resize(partial_.size() - n); }
    // The lines of everything fed, followed by `more` (no line break in it).
    std::vector<std::string> lines(std::string_view more = {}) const;

    // What a list filled by linesInto holds: lines first..last of this tail
    // (numbered from its start), the last one as shown rather than as kept.
    struct Sync {
      uint64_t tail = 0;  // id_ of the tail; 0: nothing known
      size_t first = 0, last = 0;
      const std::string* data = nullptr;
      size_t size = 0;
    };
    // lines(more) written into `out`, reusing what `sync` says it holds.
    void linesInto(std::vector<std::string>& out, std::string_view more, Sync& sync) const;

   private:
    // The view's line numbers; `single`: the view is one empty line.
    struct Range {
      size_t first = 0, last = 0;
      bool single = false;
    };
    Range range(std::string_view more) const;
    const std::string& kept(size_t i) const;         // complete line i
    std::string shown(std::string_view more) const;  // the view's last line
    void push(std::string line);

    uint64_t id_;            // new for every start over
    size_t pushed_ = 0;      // complete lines since the start
    size_t solidFirst_ = 0;  // number of solid_.front()
    // Complete lines up to and including the last one that is not void
    // (void: nothing but carriage returns), the newest 400 of them.
    std::deque<std::string> solid_;
    // Complete void lines after those, the newest 400: trailing ones are cut
    // from the view until a line with text follows them.
    std::deque<std::string> voids_;
    std::string partial_;  // after the last line break
  };
  // Lines of text_ up to the end sentinel (or all of it), fed as text_ grows.
  LineTail tail_;
  size_t tailFed_ = 0;
  mutable LineTail::Sync sync_;  // what the list of the last viewInto holds

  // text_[0, end) with the reboot and environment-only sentinels edited out
  // as the whole-text algorithm does, for the sentinel positions it was made
  // from; `done`: the end sentinel inside it.
  struct Head {
    size_t end = 0, reboot = std::string::npos, env = std::string::npos;
    size_t done = std::string::npos;
    std::string text;
    std::optional<std::string> needReboot, envOnly;
    // Lines of `text` (up to `done`) and then of text_ from `end` on;
    // text_[end, fed) is in them.
    LineTail tail;
    size_t fed = 0;
  };
  mutable std::optional<Head> head_;
  bool buildHead() const;
  // The view; its lines into `into` when given.
  LogView build(std::vector<std::string>* into) const;
  LogView sentinelView(std::vector<std::string>* into) const;
  void linesOf(const LineTail& t, std::string_view more, LogView& v,
               std::vector<std::string>* into) const;
};

}  // namespace kestrune
