// Replies of the center and the account center, decoded into their records.
//
// The first byte picks the record, the rest is the reply body. Whatever a
// reply holds, decoding must not crash, and what the client writes back from
// a decoded record (session.json, envelopes) must read back cleanly: one
// write/read turn may normalise numbers, after that the text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "center/jsoncodec.h"
#include "center/records.h"
#include "center/wrenly.h"

namespace {

using namespace kestrune;

[[noreturn]] void broken(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n first:  %s\n second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

template <class T>
void check(std::string_view body) {
  T first{};
  auto st = decodeJson(body, first);
  if (!st && st.error().msg.empty()) broken("decode failed without a text", std::string(body), "");

  // Both wire forms of what was read, then the stored (indented) form.
  const std::string w1 = writeJSON(toJson(first), true);
  (void)writeJSON(toJson(first), false);
  const std::string indented = writeJSONIndent(toJson(first), 2);

  T second{};
  if (!decodeJson(w1, second)) broken("own output does not decode", std::string(body), w1);
  T fromFile{};
  if (!decodeJson(indented, fromFile)) broken("stored form does not decode", indented, "");
  const std::string w2 = writeJSON(toJson(second), true);
  T third{};
  if (!decodeJson(w2, third)) broken("own output does not decode", w1, w2);
  const std::string w3 = writeJSON(toJson(third), true);
  if (w2 != w3) broken("write/read is not stable", w2, w3);
  if (writeJSON(toJson(fromFile), true) != w2)
    broken("stored form reads differently", indented, w2);
}

void checkAccount(std::string_view body) {
  // The account map is loosely typed; its readers must take anything.
  State s;
  (void)decodeJson(body, s);
  for (const char* k : {"name", "username", "email", "phone", "id"}) (void)strOf(s.Account, k);
  for (const auto& n : s.Nodes) {
    (void)Alive(n, 0);
    (void)Alive(n, INT64_MAX);
    (void)Alive(n, INT64_MIN);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 18) {
    case 0:
      check<State>(body);
      checkAccount(body);
      break;
    case 1:
      check<Session>(body);
      break;
    case 2:
      check<Earnings>(body);
      break;
    case 3:
      check<List<Key>>(body);
      break;
    case 4:
      check<NewKey>(body);
      break;
    case 5:
      check<ClaimResult>(body);
      break;
    case 6:
      check<RedeemResult>(body);
      break;
    case 7:
      check<PublicInfo>(body);
      break;
    case 8:
      check<Usage>(body);
      break;
    case 9:
      check<ClientLatest>(body);
      break;
    case 10:
      check<SessionExchange>(body);
      break;
    case 11:
      check<WrenlyLogin>(body);
      break;
    case 12:
      check<WrenlyAck>(body);
      break;
    case 13:
      check<WrenlyUsage>(body);
      break;
    case 14:
      check<Node>(body);
      break;
    case 15:
      check<Json>(body);
      break;
    case 16:
      check<std::optional<std::map<std::string, std::string>>>(body);
      break;
    default:
      check<List<Node>>(body);
      break;
  }
  return 0;
}
