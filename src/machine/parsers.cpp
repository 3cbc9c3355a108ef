/*
 * Turns the text of /proc files and system tools into the values and records the machine probes
 * use, and writes and reads back disk labels. The parsers of multi-line text cut it with
 * splitLines and take values from single lines. Text that does not fit yields an empty value,
 * nullopt or a record with `ok` false. diskLabel and scanDiskLabel form a pair: surveyDisks writes
 * labels with the one and diskOptionsOf reads them with the other, so the format must change in
 * both together.
 */
#include "machine/parsers.h"

#include <charconv>
#include <vector>

#include "os/base/textfmt.h"

namespace kestrune {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line, "a\n\nb" three, and empty text none.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Takes a plain char on purpose: std::isspace is undefined for negative values, which the bytes of
// UTF-8 text can have.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// "key<blanks>: value" lines of /proc files; the key compared exactly.
std::optional<std::string> procValue(std::string_view line, std::string_view key) {
  // Only the first colon splits the line, so a value may contain more of them.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (trimSpace(line.substr(0, colon)) != key) return std::nullopt;
  return trimSpace(line.substr(colon + 1));
}

// nvidia-smi writes "[N/A]", "[Not Supported]", "[Unknown Error]" for values it cannot read.
bool unreadable(std::string_view v) { return v.empty() || v.front() == '['; }

}  // namespace

std::string cpuModelFromCpuinfo(std::string_view cpuinfo) {
  // The keys form the outer loop, so their order outranks the order of lines: a "model name" at
  // the end of the text beats a "Hardware" at its start. Empty values are passed over.
  auto lines = splitLines(cpuinfo);
  // x86 names the model in "model name"; many ARM kernels only in "Hardware"
  // or an old-style "Processor" line, MIPS in "cpu model".
  for (std::string_view key : {"model name", "Hardware", "Processor", "cpu model"}) {
    for (auto line : lines) {
      auto v = procValue(line, key);
      if (!v || v->empty()) continue;
      if (key == "Processor" && parseDecimal(*v)) continue;  // "processor : 0" style numbering
      return *v;
    }
  }
  return "";
}

// The first MemTotal line decides, even when it is unusable. "MemTotal: 2048 kB" splits into
// "2048" and "kB" and gives 2097152 bytes; a number without a unit is taken as bytes, and an
// unknown unit gives nullopt.
std::optional<uint64_t> memTotalFromMeminfo(std::string_view meminfo) {
  for (auto line : splitLines(meminfo)) {
    auto v = procValue(line, "MemTotal");
    if (!v) continue;
    std::string_view num = *v;
    size_t sp = num.find(' ');
    std::string unit = sp == std::string_view::npos ? "" : trimSpace(num.substr(sp));
    if (sp != std::string_view::npos) num = num.substr(0, sp);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The end check refuses trailing characters such as "12x"; a number too large for 64 bits
    // shows up in ec.
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    if (unit == "kB" || unit == "KiB") return n * 1024;
    if (unit.empty()) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

// Fields are told apart by position alone: "RTX 4090, 24564, 550.54.14, 41" gives name, MiB,
// driver and degrees. Missing or unreadable later fields keep their defaults, but an unreadable
// name ends the parse while `ok` is still false.
NvidiaSMIInfo nvidiaFromCSV(std::string_view csv) {
  NvidiaSMIInfo info;
  std::string_view first;
  for (auto line : splitLines(csv)) {
    if (!trimSpace(line).empty()) {
      first = line;
      break;
    }
  }
  std::vector<std::string> f;
  size_t pos = 0;
  // Runs at least once, so empty input yields a single empty field, which then counts as an
  // unreadable name.
  while (true) {
    size_t comma = first.find(',', pos);
    f.push_back(
        trimSpace(first.substr(pos, comma == std::string_view::npos ? first.npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (f.empty() || unreadable(f[0])) return info;
  info.name = f[0];
  if (f.size() > 1 && !unreadable(f[1])) {
    std::string mem = f[1];
    if (mem.size() > 4 && mem.ends_with(" MiB")) mem.resize(mem.size() - 4);  // without nounits
    // The upper bound of 2^31 keeps the cast to int in range; zero and negative values leave
    // memMiB at 0.
    if (auto n = parseDecimal(mem); n && *n > 0 && *n < (1LL << 31))
      info.memMiB = static_cast<int>(*n);
  }
  if (f.size() > 2 && !unreadable(f[2])) info.driver = f[2];
  if (f.size() > 3 && !unreadable(f[3])) {
    std::string t = f[3];
    if (t.size() > 2 && t.ends_with(" C")) t.resize(t.size() - 2);
    if (auto n = parseDecimal(t); n && *n > -100 && *n < 200) info.tempC = static_cast<int>(*n);
  }
  info.ok = true;
  return info;
}

GPUInfo gpuFromLspci(std::string_view lspci) {
  static constexpr std::string_view kClasses[] = {"VGA compatible controller", "3D controller",
                                                  "Display controller"};
  std::optional<GPUInfo> firstAny;
  for (auto line : splitLines(lspci)) {
    // "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)"
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view rest = line.substr(sp + 1);
    // The slot's own colons went with the first word, so this ": " ends the class.
    size_t sep = rest.find(": ");
    if (sep == std::string_view::npos) continue;
    std::string_view cls = rest.substr(0, sep);
    bool display = false;
    // A prefix test, so a class followed by a code, as in "3D controller [0302]", still matches.
    for (auto c : kClasses) display = display || startsWith(cls, c);
    if (!display) continue;
    std::string dev = trimSpace(rest.substr(sep + 2));
    // Searching from the end, and only when the text closes with ")", leaves other parentheses in
    // the device name alone.
    if (size_t rev = dev.rfind(" (rev "); rev != std::string::npos && dev.ends_with(")"))
      dev = trimSpace(std::string_view(dev).substr(0, rev));
    if (dev.empty()) continue;
    GPUInfo g{dev, lower(dev).find("nvidia") != std::string::npos};
    // Servers often list their board's VGA chip before the NVIDIA card; the card is what counts.
    if (g.isNV) return g;
    // Kept as the fallback while later lines are still searched for an NVIDIA card.
    if (!firstAny) firstAny = g;
  }
  return firstAny.value_or(GPUInfo{});
}

std::string chipsetModelOf(std::string_view profilerText) {
  static constexpr std::string_view kKey = "Chipset Model:";
  for (auto line : splitLines(profilerText)) {
    std::string t = trimSpace(line);
    if (startsWith(t, kKey)) return trimSpace(std::string_view(t).substr(kKey.size()));
  }
  return "";
}

// "/data 剩 120G" gives the word "/data", the number 120 and the label unchanged. A name containing
// a blank does not scan, because "剩" must follow the first word.
std::optional<diskOpt> scanDiskLabel(const std::string& label) {
  // The scan "%s 剩 %fG": a word without blanks, then (any blanks) "剩", then a
  // number; the trailing "G" is not required, as with scanf's count of 2.
  std::string_view s = label;
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t w0 = i;
  while (i < s.size() && !isSpace(s[i])) ++i;
  if (i == w0) return std::nullopt;
  std::string word(s.substr(w0, i - w0));
  while (i < s.size() && isSpace(s[i])) ++i;
  static constexpr std::string_view kLeft = "剩";
  if (s.substr(i, kLeft.size()) != kLeft) return std::nullopt;
  i += kLeft.size();
  while (i < s.size() && isSpace(s[i])) ++i;
  // from_chars accepts no leading plus sign, unlike scanf, so it is skipped here.
  if (i < s.size() && s[i] == '+') ++i;
  double v = 0;
  // Only ec is examined: whatever follows the number is ignored, and a missing number gives
  // nullopt.
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return diskOpt{std::move(word), v, label};
}

std::string diskLabel(const std::string& name, double freeGiB) {
  return name + " 剩 " + fmtFixed(freeGiB, 0) + "G";
}

}  // namespace kestrune
