#include "install/creds.h"

#include <fmt/format.h>

#include "center/api.h"
#include "center/flags.h"
#include "center/state.h"
#include "center/textfmt.h"
#include "install/creds_file.h"
#include "os/os.h"

namespace kestrune {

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

}  // namespace

std::string localHostName() { return platformOs()->hostName().value_or(""); }

std::string secretTempDir() { return platformOs()->tempDir(); }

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
  if (places.empty()) places = {dir(), secretTempDir()};
  std::string err = "没有可写的位置";
  std::string text = credsText(r, deviceName, host);
  for (const auto& d : places) {
    SecretFile f = createSecretFile(d, text);
    if (f.created && f.error.empty()) {
      CredsFile out;
      out.path = f.path;
      out.cleanup = [path = f.path] { removeSecretFile(path); };
      return out;
    }
    // A file that could not be written is gone again; nothing else is tried.
    if (f.created) return fail(f.error);
    err = f.error;
  }
  return fail(err);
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
