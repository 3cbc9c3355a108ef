// httpDo hands each exchange to the libcurl transport in kestrune-net.so,
// opened on the first exchange (os/modules.h): commands that never talk to
// the network, such as `version`, never map libcurl and its TLS stack. A
// plain-HTTP GET to a loopback peer is answered without it (plain/http_plain.h).
#include "center/http.h"

#include <fmt/format.h>

#include "center/plain/http_plain.h"
#include "os/base/textfmt.h"
#include "os/modules.h"

namespace kestrune {

namespace {

using HttpResult = std::expected<HttpReply, HttpError>;
using NetDo = void (*)(const HttpRequest*, HttpResult*);

std::expected<NetDo, std::string> transport() {
  auto sym = moduleSymbol("kestrune-net.so", "kestrune_net_http_do");
  if (!sym) return std::unexpected(sym.error());
  return reinterpret_cast<NetDo>(*sym);
}

}  // namespace

std::expected<HttpReply, HttpError> httpDo(const HttpRequest& req) {
  if (auto plain = plainHttpDo(req)) return std::move(*plain);
  auto netDo = transport();
  if (!netDo) {
    std::string method = lower(req.method);
    if (!method.empty()) method[0] = static_cast<char>(method[0] - 'a' + 'A');
    return std::unexpected(
        HttpError{HttpFail::Transport, fmt::format("{} \"{}\": the network module is missing: {}",
                                                   method, req.url, netDo.error())});
  }
  HttpResult out;
  (*netDo)(&req, &out);
  return out;
}

}  // namespace kestrune
