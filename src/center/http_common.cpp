// What every HTTP transport shares.
#include "center/http.h"

#include <fmt/format.h>

#include "os/base/textfmt.h"

namespace kestrune {

std::string requestLabel(const HttpRequest& req) {
  std::string w = lower(req.method);
  // Turns "POST" into "Post"; the range check leaves an empty method or a non-letter start
  // unchanged.
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return fmt::format("{} \"{}\"", w, req.url);
}

// Client::doRequest searches error texts for this exact string, so transports must embed it
// unaltered.
std::string replyHeaderTooLarge() {
  return fmt::format(
      "对方的回复头超过 {} KiB 上限，没有读取这个回复（不是正常的服务回复，"
      "或被中间的代理改写）",
      kReplyHeaderLimit >> 10);
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15 for non-ASCII text: "a é" becomes "a+%C3%A9". A
  // literal "+" becomes "%2B", distinct from a space.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace kestrune
