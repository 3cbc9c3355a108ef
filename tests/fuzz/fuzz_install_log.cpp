// The installer's log as the runner reads it: colour stripping, sentinels,
// the last 400 lines, the stage and the diagnosis.
//
// The first four bytes seed the chunk sizes, the rest is the log. The
// incremental follower fed in those chunks must end with the same view as the
// whole-file reading, both colour strippers must agree, and wherever the text
// read so far ends a line the follower's view must be the whole reading of
// that prefix (a front end shows it at every poll).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/log_follower.h"
#include "install/log_texts.h"

namespace {

using namespace kestrune;

std::string show(const LogView& v) {
  std::string s = "reboot=" + v.needReboot.value_or("-") + " env=" + v.envOnly.value_or("-") +
                  " done=" + v.doneCode.value_or("-") + " lines=" + std::to_string(v.lines.size());
  for (const auto& l : v.lines) s += "\n  |" + l;
  return s;
}

[[noreturn]] void broken(const char* what, const LogView& a, const LogView& b) {
  std::fprintf(stderr, "%s\n--- whole:\n%s\n--- follower:\n%s\n", what, show(a).c_str(),
               show(b).c_str());
  std::abort();
}

void checkLines(const std::vector<std::string>& lines) {
  Stage s = stageOf(lines);
  if (!(s.progress >= 0 && s.progress <= 1)) {
    std::fprintf(stderr, "progress out of range: %f\n", s.progress);
    std::abort();
  }
  (void)diagnose(lines);
  if (lines.size() > kMaxLines) {
    std::fprintf(stderr, "%zu lines kept\n", lines.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  const std::string_view log(reinterpret_cast<const char*>(data) + 4, size - 4);

  if (stripColour(log) != stripColourRegex(log)) {
    std::fprintf(stderr, "colour strippers disagree\n");
    std::abort();
  }
  const LogView whole = parseLogWhole(log, false);
  if (parseLogWhole(log, true) != whole) broken("regex and plain readings differ", whole, whole);
  checkLines(whole.lines);
  (void)firstLine(log);

  LogFollower f;
  size_t at = 0;
  while (at < log.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 97;
    if (n > log.size() - at) n = log.size() - at;
    f.append(log.substr(at, n));
    at += n;
    if (f.rawSize() != at) {
      std::fprintf(stderr, "follower counts %zu bytes of %zu\n", f.rawSize(), at);
      std::abort();
    }
    if (log[at - 1] == '\n') {
      LogView part = parseLogWhole(log.substr(0, at), false);
      if (f.view() != part) broken("follower differs at a line end", part, f.view());
    }
  }
  if (f.view() != whole) broken("follower differs at the end", whole, f.view());
  f.clear();
  f.append(log);
  if (f.view() != whole) broken("follower differs in one chunk", whole, f.view());
  return 0;
}
