#include "install/creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "center/api.h"
#include "center/flags.h"
#include "center/state.h"
#include "center/textfmt.h"
#include "os/os.h"

namespace kestrune {

std::string localHostName() { return platformOs()->hostName().value_or(""); }

namespace {

struct Line {
  const char* key;
  std::string value;
};

std::vector<Line> credsLines(const RedeemResult& r, const std::string& deviceName,
                             const std::string& hostName) {
  std::string ctx;
  if (flagContext != 0)
    ctx = std::to_string(flagContext);
  else if (r.Context != 0)
    ctx = std::to_string(r.Context);
  return {
      {"KESTRUNE_CENTER_HOST", r.CenterHost},
      {"KESTRUNE_API", r.API},
      {"KESTRUNE_SUPPLY_KEY", r.SupplyKey},
      {"KESTRUNE_FRP_TOKEN", r.FRPToken},
      {"KESTRUNE_IMAGE", r.Image},
      {"KESTRUNE_QUANT", flagModel.empty() ? r.Model : flagModel},
      {"KESTRUNE_CONTEXT", ctx},
      {"KESTRUNE_NODE_NAME", deviceName.empty() ? hostName : deviceName},
  };
}

std::string tempDir() { return platformOs()->tempDir(); }

Status writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string credsText(const RedeemResult& r, const std::string& deviceName,
                      const std::string& hostName) {
  std::string t;
  for (const auto& l : credsLines(r, deviceName, hostName))
    t += fmt::format("{}={}\n", l.key, l.value);
  return t;
}

Result<CredsFile> writeCreds(const RedeemResult& r, const std::string& deviceName,
                             const std::vector<std::string>& dirs) {
  // A line break inside a value would add lines of its own choosing (say a
  // second KESTRUNE_IMAGE) to a file that root reads: refuse it.
  std::string host = localHostName();
  for (const auto& l : credsLines(r, deviceName, host))
    if (l.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      return fail(fmt::format("{} 含有换行或空字符，不能写进凭据文件", l.key));

  std::vector<std::string> places = dirs;
  if (places.empty()) places = {dir(), tempDir()};
  std::string err = "没有可写的位置";
  int fd = -1;
  std::string path;
  for (const auto& d : places) {
    std::string tmpl = d + "/kestrune-creds-XXXXXXXXXX.env";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkostemps creates with O_CREAT|O_EXCL and mode 0600 from the start.
    fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
    if (fd >= 0) {
      path = buf.data();
      break;
    }
    err = fmt::format("open {}: {}", tmpl, std::strerror(errno));
  }
  if (fd < 0) return fail(err);

  auto st = writeAll(fd, credsText(r, deviceName, host));
  if (!st) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(st.error());
  }
  if (::fchmod(fd, 0600) != 0) {
    std::string e = fmt::format("chmod {}: {}", path, std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return fail(e);
  }
  if (::close(fd) != 0) {
    std::string e = fmt::format("close {}: {}", path, std::strerror(errno));
    ::unlink(path.c_str());
    return fail(e);
  }
  CredsFile f;
  f.path = path;
  f.cleanup = [path] { ::unlink(path.c_str()); };
  return f;
}

std::expected<Redeemed, RedeemFailure> redeemClaim(
    std::string_view code, const std::string& deviceName, const RedeemTexts& texts,
    const std::function<void(const RedeemResult&)>& afterRedeem) {
  std::string c = trimSpace(code);
  if (c.empty()) return std::unexpected(RedeemFailure{RedeemStage::EmptyCode, texts.emptyCode});
  Client client = NewClient(CenterBase());
  auto res = client.Redeem(c, localHostName());
  if (!res)
    return std::unexpected(
        RedeemFailure{RedeemStage::Redeem, texts.redeemPrefix + res.error().msg});
  if (afterRedeem) afterRedeem(*res);
  auto f = writeCreds(*res, deviceName);
  if (!f)
    return std::unexpected(RedeemFailure{RedeemStage::Creds, texts.credsPrefix + f.error().msg});
  return Redeemed{std::move(*res), std::move(*f)};
}

}  // namespace kestrune
