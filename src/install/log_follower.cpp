#include "install/log_follower.h"

#include <regex>

#include "center/textfmt.h"
#include "install/text_bits.h"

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

// Value after a marker ending at `from`: skip white space, take the line, trim.
std::string sentinelValue(std::string_view text, size_t from) {
  size_t b = from;
  while (b < text.size() && isSpace(text[b])) ++b;
  size_t e = text.find('\n', b);
  if (e == std::string_view::npos) e = text.size();
  return trimSpace(text.substr(b, e - b));
}

std::vector<std::string> tailLines(std::string_view text) {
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
    std::string val = sentinelValue(text, p + marker.size());
    if (!val.empty()) slot = val;
    text.erase(p, marker.size() + val.size());
  };
  side(kNeedRebootMarker, v.needReboot);
  side(kEnvOnlyMarker, v.envOnly);
  size_t p = text.find(kDoneMarker);
  if (p != std::string::npos) {
    v.doneCode = sentinelValue(text, p + kDoneMarker.size());
    text.resize(p);
  }
  v.lines = tailLines(text);
  return v;
}

}  // namespace

LogView parseLogWhole(std::string_view content, bool regex) {
  return viewOfStripped(regex ? stripColourRegex(content) : stripColour(content));
}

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
}

LogView LogFollower::view() const {
  // A trailing unfinished sequence counts as plain text until it completes.
  if (firstReboot_ != std::string::npos || firstEnv_ != std::string::npos)
    return viewOfStripped(text_ + pending_);  // rare: only some installers print these
  std::string joined;
  std::string_view all = text_;
  if (!pending_.empty()) {
    joined = text_ + pending_;
    all = joined;
  }
  LogView v;
  std::string_view body = all;
  if (firstDone_ != std::string::npos) {
    v.doneCode = sentinelValue(all, firstDone_ + kDoneMarker.size());
    body = all.substr(0, firstDone_);
  }
  v.lines = tailLines(body);
  return v;
}

}  // namespace kestrune
