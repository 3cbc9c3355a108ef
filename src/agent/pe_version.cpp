#include "agent/pe_version.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "agent/pack.h"

namespace kestrune {

namespace {

// Little-endian reads that fail instead of reading past the end, over the
// whole file in memory or over an open file read piece by piece.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual std::uint64_t size() const = 0;
  // The `n` bytes at `at`; empty when they are not all there.
  virtual std::string_view at(std::uint64_t at, std::uint64_t n) const = 0;

  std::optional<std::uint32_t> u16(std::uint64_t at) const { return le(at, 2); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return le(at, 4); }
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= size() && n <= size() - at; }

 private:
  std::optional<std::uint32_t> le(std::uint64_t at, unsigned n) const {
    std::string_view b = this->at(at, n);
    if (b.size() != n) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return v;
  }
};

class Buffer final : public Bytes {
 public:
  explicit Buffer(std::string_view b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  std::string_view at(std::uint64_t at, std::uint64_t n) const override {
    return has(at, n) ? b_.substr(at, n) : std::string_view();
  }

 private:
  std::string_view b_;
};

// The executable to pack is tens of megabytes, of which the headers and the
// version resource are a few kilobytes: only those are read. Pieces stay
// alive as long as this object (views into them are handed out), within a
// budget that a damaged file cannot exceed.
class FilePieces final : public Bytes {
 public:
  FilePieces(Os& os, NativeHandle h, std::uint64_t size) : os_(os), h_(h), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::string_view at(std::uint64_t at, std::uint64_t n) const override {
    constexpr std::uint64_t kBudget = 1u << 20, kPieceCost = 64;
    if (!has(at, n) || n > kBudget - std::min(spent_, kBudget)) return {};
    spent_ += n + kPieceCost;
    auto got = os_.readAt(h_, at, static_cast<std::size_t>(n));
    if (!got || got->size() != n) return {};
    return pieces_.emplace_back(std::move(*got));
  }

 private:
  Os& os_;
  NativeHandle h_;
  std::uint64_t size_;
  mutable std::deque<std::string> pieces_;
  mutable std::uint64_t spent_ = 0;
};

constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint32_t kSubdirectory = 0x80000000;
constexpr unsigned kResourceDirEntry = 2;

struct Section {
  std::uint32_t va, rawSize, rawAt;
};

// One resource directory: the entry with `id` (or the first when id is
// absent), as its raw offset field.
std::optional<std::uint32_t> dirEntry(const Bytes& b, std::uint64_t dirAt,
                                      std::optional<std::uint32_t> id) {
  auto named = b.u16(dirAt + 12), ids = b.u16(dirAt + 14);
  if (!named || !ids) return std::nullopt;
  std::uint64_t first = dirAt + 16;
  for (std::uint32_t i = 0; i < *named + *ids; ++i) {
    auto name = b.u32(first + std::uint64_t{8} * i), off = b.u32(first + std::uint64_t{8} * i + 4);
    if (!name || !off) return std::nullopt;
    bool isId = (*name & kSubdirectory) == 0;
    if (!id || (isId && *name == *id)) return *off;
  }
  return std::nullopt;
}

std::string productVersion(const Bytes& b) {
  if (b.at(0, 2) != "MZ") return {};
  auto peAt = b.u32(0x3C);
  if (!peAt || b.at(*peAt, 4) != std::string_view("PE\0\0", 4)) return {};
  std::uint64_t coff = *peAt + 4ull;
  auto sections = b.u16(coff + 2), optSize = b.u16(coff + 16);
  if (!sections || !optSize) return {};
  std::uint64_t opt = coff + 20;
  auto magic = b.u16(opt);
  if (!magic) return {};
  std::uint64_t countAt, dirsAt;
  if (*magic == 0x10B) {
    countAt = opt + 92, dirsAt = opt + 96;  // PE32
  } else if (*magic == 0x20B) {
    countAt = opt + 108, dirsAt = opt + 112;  // PE32+
  } else {
    return {};
  }
  auto dirCount = b.u32(countAt);
  if (!dirCount || *dirCount <= kResourceDirEntry) return {};
  std::uint64_t resDir = dirsAt + 8ull * kResourceDirEntry;
  if (resDir + 8 > opt + *optSize) return {};
  auto resRva = b.u32(resDir);
  if (!resRva || *resRva == 0) return {};

  // Resource offsets are addresses in the loaded image; the section table
  // says where each lies in the file.
  std::uint64_t table = opt + *optSize;
  auto fileAt = [&](std::uint64_t rva, std::uint64_t n) -> std::optional<std::uint64_t> {
    for (std::uint32_t i = 0; i < *sections; ++i) {
      std::uint64_t s = table + 40ull * i;
      auto va = b.u32(s + 12), rawSize = b.u32(s + 16), rawAt = b.u32(s + 20);
      if (!va || !rawSize || !rawAt) return std::nullopt;
      Section sec{*va, *rawSize, *rawAt};
      if (rva >= sec.va && rva - sec.va <= sec.rawSize && n <= sec.rawSize - (rva - sec.va)) {
        std::uint64_t at = sec.rawAt + (rva - sec.va);
        if (b.has(at, n)) return at;
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  auto root = fileAt(*resRva, 16);
  if (!root) return {};

  // Three levels: type (RT_VERSION), name, language; the first of each
  // below the type. Offsets count from the start of the resource data.
  std::optional<std::uint32_t> want[] = {kRtVersion, std::nullopt, std::nullopt};
  std::uint32_t off = 0;
  for (int level = 0; level < 3; ++level) {
    auto dirAt = fileAt(static_cast<std::uint64_t>(*resRva) + off, 16);
    if (!dirAt) return {};
    auto e = dirEntry(b, *dirAt, want[level]);
    if (!e || ((*e & kSubdirectory) != 0) != (level < 2)) return {};
    off = *e & ~kSubdirectory;
  }
  auto leaf = fileAt(static_cast<std::uint64_t>(*resRva) + off, 16);
  if (!leaf) return {};
  auto dataRva = b.u32(*leaf), dataSize = b.u32(*leaf + 4);
  if (!dataRva || !dataSize) return {};
  auto data = fileAt(*dataRva, *dataSize);
  if (!data) return {};

  // VS_VERSIONINFO: length, value length, type, the UTF-16 key
  // "VS_VERSION_INFO" with its terminator, padding to four bytes, then
  // VS_FIXEDFILEINFO.
  // Its length is a 16-bit field: nothing past 64 KiB can count.
  Buffer v(b.at(*data, std::min<std::uint64_t>(*dataSize, 0xFFFF)));
  auto length = v.u16(0), valueLength = v.u16(2);
  if (!length || *length > *dataSize || !valueLength || *valueLength < 52) return {};
  constexpr std::string_view kKey = "VS_VERSION_INFO";
  for (std::size_t i = 0; i <= kKey.size(); ++i) {
    auto c = v.u16(6 + 2 * i);
    if (!c || *c != (i < kKey.size() ? static_cast<unsigned char>(kKey[i]) : 0u)) return {};
  }
  std::uint64_t fixed = (6 + 2 * (kKey.size() + 1) + 3) & ~std::uint64_t{3};
  if (fixed + 52 > *length) return {};
  auto sig = v.u32(fixed), ms = v.u32(fixed + 16), ls = v.u32(fixed + 20);
  if (!sig || *sig != kFixedSignature || !ms || !ls) return {};
  return fmt::format("{}.{}.{}", *ms >> 16, *ms & 0xFFFF, *ls >> 16);
}

}  // namespace

std::string peProductVersion(std::string_view pe) { return productVersion(Buffer(pe)); }

Result<std::string> packedExeVersion(Os& os, const std::string& path,
                                     std::chrono::milliseconds timeout) {
  if (auto h = os.openRead(path)) {
    std::string v;
    if (auto info = os.handleInfo(*h)) v = productVersion(FilePieces(os, *h, info->size));
    os.closeHandle(*h);
    if (!v.empty()) return v;
  }
  // Builds before the resource, or another kind of file: ask the program.
  return exeVersion(os, path, timeout);
}

}  // namespace kestrune
