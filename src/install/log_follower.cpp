#include "install/log_follower.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <utility>

#include "install/text_bits.h"
#include "os/base/textfmt.h"

namespace kestrune {

using textbits::isSpace;

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isParamChar(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// How a colour sequence starting at s[i] (an ESC) ends: its length when
// complete, 0 when s[i] is no sequence, npos when s ends inside a prefix.
size_t colourSeqLen(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return std::string::npos;
  if (s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && isParamChar(s[j])) ++j;
  if (j >= s.size()) return std::string::npos;
  return isAsciiLetter(s[j]) ? j + 1 - i : 0;
}

// Strips into `out`; returns where an unfinished sequence begins (npos: none)
// when `partial`, else treats an unfinished one as plain text.
size_t stripInto(std::string_view s, std::string& out, bool partial) {
  size_t i = 0;
  while (i < s.size()) {
    const void* esc = std::memchr(s.data() + i, '\033', s.size() - i);
    size_t e = esc ? static_cast<size_t>(static_cast<const char*>(esc) - s.data()) : s.size();
    out.append(s.data() + i, e - i);
    if (e == s.size()) break;
    size_t n = colourSeqLen(s, e);
    if (n == std::string::npos) {
      if (partial) return e;
      out.append(s.data() + e, s.size() - e);
      break;
    }
    if (n == 0) {
      out.push_back('\033');
      i = e + 1;
    } else {
      i = e + n;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string stripColour(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  stripInto(s, out, false);
  return out;
}

std::string stripColourRegex(std::string_view s) {
  static const std::regex re("\x1b\\[[0-9;]*[a-zA-Z]");
  return std::regex_replace(std::string(s), re, "");
}

// ---------------------------------------------------------------- log view

namespace {

// A text in up to three pieces, read as one without joining them (the log's
// stripped text, a tail of it and the unfinished colour sequence).
class Joined {
 public:
  Joined(std::string_view a, std::string_view b = {}, std::string_view c = {}) : p_{a, b, c} {}
  size_t size() const { return p_[0].size() + p_[1].size() + p_[2].size(); }
  char operator[](size_t i) const {
    for (const auto& p : p_) {
      if (i < p.size()) return p[i];
      i -= p.size();
    }
    return '\0';
  }
  size_t find(char c, size_t from) const {
    size_t base = 0;
    for (const auto& p : p_) {
      if (from < base + p.size()) {
        size_t at = p.find(c, from - base);
        if (at != std::string_view::npos) return base + at;
        from = base + p.size();
      }
      base += p.size();
    }
    return std::string_view::npos;
  }
  std::string substr(size_t b, size_t n) const {
    std::string out;
    size_t e = std::min(size(), b + std::min(n, size()));
    out.reserve(e - b);
    size_t base = 0;
    for (const auto& p : p_) {
      size_t lo = std::max(b, base), hi = std::min(e, base + p.size());
      if (lo < hi) out.append(p.substr(lo - base, hi - lo));
      base += p.size();
    }
    return out;
  }

 private:
  std::string_view p_[3];
};

// Value after a marker ending at `from`: skip white space, take the line, trim.
template <class Text>
std::string sentinelValue(const Text& text, size_t from) {
  size_t b = from;
  while (b < text.size() && isSpace(text[b])) ++b;
  size_t e = text.find('\n', b);
  if (e == std::string_view::npos) e = text.size();
  return trimSpace(text.substr(b, e - b));
}

template <class Text>
std::vector<std::string> tailLines(const Text& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  size_t start = 0, pos = end, count = 0;
  while (pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    if (++count == kMaxLines) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  std::vector<std::string> out;
  size_t i = start;
  for (;;) {
    size_t e = text.find('\n', i);
    if (e == std::string_view::npos || e >= end) {
      out.emplace_back(text.substr(i, end - i));
      break;
    }
    out.emplace_back(text.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// The view of colour-free text: the first value of each sentinel, then the
// last lines without the sentinel lines.
LogView viewOfStripped(std::string text) {
  LogView v;
  auto side = [&](std::string_view marker, std::optional<std::string>& slot) {
    size_t p = text.find(marker);
    if (p == std::string::npos) return;
    std::string val = sentinelValue(std::string_view(text), p + marker.size());
    if (!val.empty()) slot = val;
    text.erase(p, marker.size() + val.size());
  };
  side(kNeedRebootMarker, v.needReboot);
  side(kEnvOnlyMarker, v.envOnly);
  size_t p = text.find(kDoneMarker);
  if (p != std::string::npos) {
    v.doneCode = sentinelValue(std::string_view(text), p + kDoneMarker.size());
    text.resize(p);
  }
  v.lines = tailLines(std::string_view(text));
  return v;
}

}  // namespace

LogView parseLogWhole(std::string_view content, bool regex) {
  return viewOfStripped(regex ? stripColourRegex(content) : stripColour(content));
}

// ------------------------------------------------------------ line tail

namespace {

bool isVoid(std::string_view s) { return s.find_first_not_of('\r') == std::string_view::npos; }

void dropTrailingCR(std::string& s) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
}

// Where a long text may be read from with nothing fed before it mattering:
// the start of a line with at least kMaxLines complete lines from there to
// the last one that is not void. npos: no such line (read it all).
size_t restartPoint(std::string_view s) {
  size_t end = s.rfind('\n');
  if (end == std::string_view::npos) return std::string_view::npos;
  size_t counted = 0;
  bool solidSeen = false;
  for (;;) {
    size_t prev = end == 0 ? std::string_view::npos : s.rfind('\n', end - 1);
    size_t b = prev == std::string_view::npos ? 0 : prev + 1;
    solidSeen = solidSeen || !isVoid(s.substr(b, end - b));
    if (solidSeen && ++counted == kMaxLines) return prev == std::string_view::npos ? prev : b;
    if (prev == std::string_view::npos) return prev;
    end = prev;
  }
}

// Below this a chunk is fed as it stands.
constexpr size_t kRestartAbove = 64u << 10;

}  // namespace

namespace {
std::atomic<uint64_t> lastTailId{0};
}  // namespace

LogFollower::LineTail::LineTail() : id_(++lastTailId) {}

void LogFollower::LineTail::feed(std::string_view s) {
  if (s.size() > kRestartAbove) {
    size_t from = restartPoint(s);
    if (from != std::string_view::npos) {
      // A new numbering: lists filled before know none of these lines.
      *this = LineTail();
      s.remove_prefix(from);
    }
  }
  for (;;) {
    const void* nl = std::memchr(s.data(), '\n', s.size());
    if (!nl) {
      partial_.append(s);
      return;
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - s.data());
    partial_.append(s.data(), n);
    push(std::exchange(partial_, std::string()));
    s.remove_prefix(n + 1);
  }
}

void LogFollower::LineTail::push(std::string line) {
  ++pushed_;
  if (isVoid(line)) {
    voids_.push_back(std::move(line));
    if (voids_.size() > kMaxLines) voids_.pop_front();
    return;
  }
  for (auto& v : voids_) solid_.push_back(std::move(v));
  voids_.clear();
  solid_.push_back(std::move(line));
  solidFirst_ = pushed_ - solid_.size();
  while (solid_.size() > kMaxLines) {
    solid_.pop_front();
    ++solidFirst_;
  }
}

// The last kMaxLines lines after the trailing line breaks are cut: up to the
// text after the last break when it holds more than carriage returns, else
// up to the last complete line that does.
LogFollower::LineTail::Range LogFollower::LineTail::range(std::string_view more) const {
  Range r;
  if (isVoid(partial_) && isVoid(more)) {
    if (solid_.empty()) {
      r.single = true;
      return r;
    }
    r.first = solidFirst_;
    r.last = solidFirst_ + solid_.size() - 1;
    return r;
  }
  r.last = pushed_;
  r.first = pushed_ + 1 > kMaxLines ? pushed_ + 1 - kMaxLines : 0;
  return r;
}

const std::string& LogFollower::LineTail::kept(size_t i) const {
  if (i - solidFirst_ < solid_.size()) return solid_[i - solidFirst_];
  return voids_[i - (pushed_ - voids_.size())];
}

std::string LogFollower::LineTail::shown(std::string_view more) const {
  std::string last;
  if (isVoid(partial_) && isVoid(more)) {
    last = solid_.back();
  } else {
    last.reserve(partial_.size() + more.size());
    last.append(partial_).append(more);
  }
  dropTrailingCR(last);
  return last;
}

std::vector<std::string> LogFollower::LineTail::lines(std::string_view more) const {
  Range r = range(more);
  if (r.single) return {std::string()};
  std::vector<std::string> out;
  out.reserve(r.last - r.first + 1);
  for (size_t i = r.first; i < r.last; ++i) out.push_back(kept(i));
  out.push_back(shown(more));
  return out;
}

void LogFollower::LineTail::linesInto(std::vector<std::string>& out, std::string_view more,
                                      Sync& sync) const {
  Range r = range(more);
  if (r.single) {
    out.assign(1, std::string());
    sync = Sync();
    return;
  }
  bool known = sync.tail == id_ && sync.data == out.data() && sync.size == out.size() &&
               sync.first <= r.first;
  if (!known) {
    out = lines(more);
  } else {
    // The list holds lines sync.first..sync.last, all but the last as kept;
    // those still in the view stay where they are after the dropped ones.
    size_t drop = std::min(r.first - sync.first, out.size());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
    size_t keepEnd = std::min(sync.last, r.last);
    out.resize(keepEnd > r.first ? keepEnd - r.first : 0);
    for (size_t i = r.first + out.size(); i < r.last; ++i) out.push_back(kept(i));
    out.push_back(shown(more));
  }
  sync = {id_, r.first, r.last, out.data(), out.size()};
}

// ------------------------------------------------------------ follower

void LogFollower::clear() { *this = LogFollower(); }

void LogFollower::append(std::string_view raw) {
  rawSize_ += raw.size();
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(raw);
  size_t cut = stripInto(data, text_, true);
  if (cut != std::string::npos) pending_ = data.substr(cut);

  // First occurrences, searched only in the new text (plus a marker's overlap).
  auto scan = [&](std::string_view marker, size_t& first) {
    if (first != std::string::npos) return;
    size_t from = searched_ >= marker.size() ? searched_ - marker.size() + 1 : 0;
    first = text_.find(marker, from);
  };
  scan(kDoneMarker, firstDone_);
  scan(kNeedRebootMarker, firstReboot_);
  scan(kEnvOnlyMarker, firstEnv_);
  searched_ = text_.size();

  // The plain view's lines end before the end sentinel, which may have
  // begun in the bytes already fed.
  size_t limit = std::min(text_.size(), firstDone_);
  if (tailFed_ > limit) {
    tail_.dropBack(tailFed_ - limit);
    tailFed_ = limit;
  }
  if (tailFed_ < limit) {
    tail_.feed(std::string_view(text_).substr(tailFed_, limit - tailFed_));
    tailFed_ = limit;
  }
}

LogView LogFollower::view() const { return build(nullptr); }

LogView LogFollower::viewInto(std::vector<std::string>& lines) const { return build(&lines); }

void LogFollower::linesOf(const LineTail& t, std::string_view more, LogView& v,
                          std::vector<std::string>* into) const {
  if (into)
    t.linesInto(*into, more, sync_);
  else
    v.lines = t.lines(more);
}

LogView LogFollower::build(std::vector<std::string>* into) const {
  if (firstReboot_ != std::string::npos || firstEnv_ != std::string::npos)
    return sentinelView(into);
  LogView v;
  if (firstDone_ != std::string::npos) {
    v.doneCode = sentinelValue(Joined(text_, pending_), firstDone_ + kDoneMarker.size());
    linesOf(tail_, {}, v, into);
  } else {
    // A trailing unfinished sequence counts as plain text until it completes.
    linesOf(tail_, pending_, v, into);
  }
  return v;
}

// The whole-text algorithm removes the first reboot and environment-only
// sentinels (the marker and as many bytes as the value has) before it looks
// for the end sentinel. Those edits lie in the head of the log, which no
// longer changes once the lines holding them are complete: it is edited
// once (`head_`) and the growing rest is read as it stands.
bool LogFollower::buildHead() const {
  size_t nl = text_.rfind('\n');
  if (nl == std::string::npos) return false;
  Head h;
  h.end = nl + 1;
  h.reboot = firstReboot_;
  h.env = firstEnv_;
  h.text = text_.substr(0, h.end);
  // One sentinel as the whole-text algorithm edits it; false when its value
  // is not complete inside the head (it would depend on what follows).
  auto side = [&](std::string_view marker, std::optional<std::string>& slot, size_t first) {
    size_t p = h.text.find(marker);
    if (p == std::string::npos) return first == std::string::npos;
    size_t b = p + marker.size();
    while (b < h.text.size() && isSpace(h.text[b])) ++b;
    if (b >= h.text.size()) return false;
    std::string val = sentinelValue(std::string_view(h.text), p + marker.size());
    if (!val.empty()) slot = val;
    h.text.erase(p, marker.size() + val.size());
    return true;
  };
  if (!side(kNeedRebootMarker, h.needReboot, firstReboot_)) return false;
  if (!side(kEnvOnlyMarker, h.envOnly, firstEnv_)) return false;
  h.done = h.text.find(kDoneMarker);
  // An end sentinel the edits broke up: the whole text would look further.
  if (h.done == std::string::npos && firstDone_ != std::string::npos && firstDone_ < h.end)
    return false;
  h.tail.feed(
      std::string_view(h.text).substr(0, h.done == std::string::npos ? h.text.size() : h.done));
  h.fed = h.end;
  head_ = std::move(h);
  return true;
}

LogView LogFollower::sentinelView(std::vector<std::string>* into) const {
  if (!head_ || head_->reboot != firstReboot_ || head_->env != firstEnv_) {
    head_.reset();
    if (!buildHead()) {
      // Values still incomplete: the whole text.
      LogView v = viewOfStripped(text_ + pending_);
      if (into) {
        *into = std::move(v.lines);
        v.lines.clear();
        sync_ = LineTail::Sync();
      }
      return v;
    }
  }
  // buildHead stored the head; the check keeps that visible where it is used.
  if (!head_) return viewOfStripped(text_ + pending_);
  Head& h = *head_;
  std::string_view rest = std::string_view(text_).substr(h.end);
  LogView v;
  v.needReboot = h.needReboot;
  v.envOnly = h.envOnly;
  if (h.done != std::string::npos) {
    v.doneCode = sentinelValue(Joined(h.text, rest, pending_), h.done + kDoneMarker.size());
    linesOf(h.tail, {}, v, into);
    return v;
  }
  // Past the head the text is read as it stands, up to the end sentinel.
  size_t limit = std::min(text_.size(), firstDone_);
  if (h.fed > limit) {
    h.tail.dropBack(h.fed - limit);
    h.fed = limit;
  }
  if (h.fed < limit) {
    h.tail.feed(std::string_view(text_).substr(h.fed, limit - h.fed));
    h.fed = limit;
  }
  if (firstDone_ != std::string::npos) {
    size_t d = firstDone_ - h.end;
    v.doneCode =
        sentinelValue(Joined(h.text, rest, pending_), h.text.size() + d + kDoneMarker.size());
    linesOf(h.tail, {}, v, into);
  } else {
    linesOf(h.tail, pending_, v, into);
  }
  return v;
}

}  // namespace kestrune
