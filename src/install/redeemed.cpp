/*
 * Keeps redeem results in one small JSON store, found again by a salted hash of center and code.
 * Each public operation loads the whole store through load, which leaves out expired entries,
 * edits the list in memory and, where something changed, hands it to save. save rewrites the store
 * or removes it when no entry is left. The `dropped` flag carries the news that the stored text
 * differs from the loaded list, so that even a lookup can trigger a write. Builds other than
 * Windows get their storage functions here, on top of Os.
 */
#include "install/redeemed.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "center/jsoncodec.h"
#include "install/redeemed_store.h"
#include "install/sha256.h"
#include "os/base/textfmt.h"

namespace kestrune {

// In the namespace itself (not an unnamed one) so that the codec's
// templates find them by argument-dependent lookup.
struct RedeemedEntry {
  std::string Salt, CodeSha256;
  int64_t ExpiresAt = 0;  // Unix seconds
  RedeemResult Result;
  template <class V>
  void visit(V& v) {
    v("salt", Salt);
    v("code_sha256", CodeSha256);
    v("expires_at", ExpiresAt);
    v("result", Result);
  }
};

struct RedeemedFile {
  List<RedeemedEntry> Entries;
  template <class V>
  void visit(V& v) {
    v("entries", Entries);
  }
};

namespace {

int64_t nowSeconds(Os& os) {
  return std::chrono::duration_cast<std::chrono::seconds>(os.wallNow().time_since_epoch()).count();
}

std::string codeHash(std::string_view salt, std::string_view center, std::string_view code) {
  // The code is trimmed here, so keeping, finding and forgetting agree on a code pasted with stray
  // blanks. The center is hashed exactly as given, so another spelling of the same address does
  // not match.
  return sha256Hex(fmt::format("{}\n{}\n{}", salt, center, trimSpace(code)));
}

bool matches(const RedeemedEntry& e, std::string_view center, std::string_view code) {
  // Each entry has its own salt, so a lookup hashes the code anew for every entry it tests.
  return e.CodeSha256 == codeHash(e.Salt, center, code);
}

std::string newSalt() {
  std::random_device rd;
  // Four 32-bit values, zero-padded to eight digits each, always make 32 hex digits.
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

// The entries still valid; `dropped` tells whether the file held others.
RedeemedFile load(Os& os, bool& dropped) {
  RedeemedFile f;
  dropped = false;
  auto text = readRedeemedStore(os);
  if (!text) return f;
  // Undecodable text counts as dropped content: the empty list returned here makes the next save
  // remove the store. A store that is absent leaves `dropped` false and causes no write.
  if (!decodeJson(*text, f)) {
    dropped = true;
    return {};
  }
  const int64_t now = nowSeconds(os);
  auto before = f.Entries.size();
  // An entry is already gone in the second it expires.
  std::erase_if(f.Entries, [&](const RedeemedEntry& e) { return e.ExpiresAt <= now; });
  dropped = f.Entries.size() != before;
  return f;
}

Status save(Os& os, RedeemedFile f) {
  if (f.Entries.empty()) return removeRedeemedStore(os);
  f.Entries.present = true;
  return writeRedeemedStore(os, toJson(f).dump(2) + "\n");
}

}  // namespace

#ifndef _WIN32
namespace {
std::string storePath(Os& os) { return stateDir(os) + "/" + kRedeemedName; }
}  // namespace

std::optional<std::string> readRedeemedStore(Os& os) {
  const std::string path = storePath(os);
  auto info = os.fileInfo(path);
  // Only our own regular file: anything else is no store of ours.
  if (!info || info->type != FileInfo::Type::Regular || !info->ownedByUs) return std::nullopt;
  auto text = os.readFile(path, 1 << 20);
  // Unreadable reads as damaged, so that the next write replaces it.
  return text ? std::move(*text) : std::string();
}

Status writeRedeemedStore(Os& os, const std::string& text) {
  return os.writeFileAtomic(storePath(os), text, 0600);
}

Status removeRedeemedStore(Os& os) { return os.remove(storePath(os)); }
#endif

Status keepRedeemed(Os& os, std::string_view center, std::string_view code, const RedeemResult& r,
                    std::chrono::seconds keep) {
  if (trimSpace(code).empty()) return fail("装机码为空，无法保存兑换结果");
  bool dropped = false;
  RedeemedFile f = load(os, dropped);
  // Removing the old match first leaves one entry per center and code, with a new salt and expiry.
  std::erase_if(f.Entries, [&](const RedeemedEntry& e) { return matches(e, center, code); });
  RedeemedEntry e;
  e.Salt = newSalt();
  e.CodeSha256 = codeHash(e.Salt, center, code);
  e.ExpiresAt = nowSeconds(os) + keep.count();
  e.Result = r;
  f.Entries.push_back(std::move(e));
  if (f.Entries.size() > kRedeemedMax) {
    // Latest expiry goes first, so resize cuts those soonest to expire. With 17 entries one is
    // cut, and the new entry is ranked like the rest.
    std::sort(
        f.Entries.begin(), f.Entries.end(),
        [](const RedeemedEntry& a, const RedeemedEntry& b) { return a.ExpiresAt > b.ExpiresAt; });
    f.Entries.resize(kRedeemedMax);
  }
  return save(os, std::move(f));
}

std::optional<RedeemResult> findRedeemed(Os& os, std::string_view center, std::string_view code) {
  bool dropped = false;
  // save gets a copy because `f` is searched afterwards; its failure is ignored, as the answer
  // does not depend on it.
  RedeemedFile f = load(os, dropped);
  // Expired secrets do not stay on disk until the next write.
  if (dropped) (void)save(os, f);
  for (const auto& e : f.Entries)
    if (matches(e, center, code)) return e.Result;
  return std::nullopt;
}

Status forgetRedeemed(Os& os, std::string_view center, std::string_view code) {
  bool dropped = false;
  RedeemedFile f = load(os, dropped);
  auto before = f.Entries.size();
  std::erase_if(f.Entries, [&](const RedeemedEntry& e) { return matches(e, center, code); });
  // Without a match the store is still rewritten if load left something out; otherwise the disk is
  // not touched.
  if (f.Entries.size() == before && !dropped) return {};
  return save(os, std::move(f));
}

Status dropExpiredRedeemed(Os& os) {
  bool dropped = false;
  RedeemedFile f = load(os, dropped);
  if (!dropped) return {};
  return save(os, std::move(f));
}

}  // namespace kestrune
