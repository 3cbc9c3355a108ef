// The batch install pack: the claim-code check, the batch files, the README
// wording and the export with its zip entry names.
//
// The bytes build the export's request, one the export mostly takes: up to
// 60 codes in the center's shape, now and then (one code in 256) too long,
// and a lifetime; so most inputs get through the checks to the zip writer.
// Codes of any bytes go to the code check alone. Request bodies of any bytes reach the export
// through the agent harness.
//
// Every code the check lets through must have the center's shape; a pack
// that was saved must hold only the executable, the README and one
// install-NN-<code>.bat per code in request order; no temporary folder may
// stay behind. The packed program is a small well-formed Windows executable
// of this version (fuzz/pe_standin.h). KESTRUNE_FUZZ_SHOW=1 prints each
// request and its reply; the end of a run says how many inputs were packed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include "agent/pack.h"
#include "fuzz/pe_standin.h"
#include "support/fake_os.h"

namespace {

using namespace kestrune;
using kestrune::testing::FakeOs;

std::string root;
std::string self;
size_t inputs = 0, packed = 0;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The center's shape, written out independently of packCodeOK.
// "KS-", then groups of letters and digits joined by single hyphens, at most
// 64 characters in all.
bool centerShape(std::string_view c) {
  if (c.size() > 64 || c.size() < 4 || c.substr(0, 3) != "KS-") return false;
  std::string_view rest = c.substr(3);
  if (rest.front() == '-' || rest.back() == '-' || rest.find("--") != std::string_view::npos)
    return false;
  for (char ch : rest)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
          ch == '-'))
      return false;
  return true;
}

size_t lineFeeds(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

void checkBat(std::string_view code) {
  // Whatever the code, the file has the lines of a plain one: a code never adds a line.
  static const size_t want = lineFeeds(packBat("KS-AAAA-1111"));
  const std::string bat = packBat(code);
  size_t lines = 0;
  for (size_t i = 0; i < bat.size(); ++i) {
    auto c = static_cast<unsigned char>(bat[i]);
    if (c >= 0x80 || (c < 0x20 && c != '\r' && c != '\n')) broken("non-ASCII in the batch file");
    if (c == '\n') {
      if (i == 0 || bat[i - 1] != '\r') broken("bare line feed in the batch file");
      ++lines;
    }
  }
  if (lines != want || bat.empty() || bat.back() != '\n')
    broken("batch file of " + std::to_string(lines) + " lines");
}

// packCodeOK against the center's shape; a code it takes makes a sound batch file.
bool checkCode(std::string_view c) {
  const bool ok = packCodeOK(c);
  if (ok != centerShape(c)) broken("packCodeOK disagrees on \"" + std::string(c) + "\"");
  if (ok) checkBat(c);
  return ok;
}

int leftovers(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with("ks-pack-")) ++n;
    ::closedir(d);
  }
  return n;
}

void checkZip(const std::string& path, const PackRequest& req) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) broken("saved pack does not open: " + path);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  if (n != static_cast<zip_int64_t>(req.codes.size()) + 2)
    broken(fmt::format("{} entries for {} codes", n, req.codes.size()));
  size_t bats = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name == kPackExeName || name == "README.txt") continue;
    if (bats >= req.codes.size() ||
        name != fmt::format("install-{:02}-{}.bat", bats + 1, req.codes[bats]))
      broken("unexpected entry " + name);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
      broken("entry name with a folder: " + name);
    ++bats;
  }
  zip_close(z);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kestrune-fuzz-pack-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  root = tmpl;
  ::mkdir((root + "/home").c_str(), 0700);
  ::mkdir((root + "/home/Downloads").c_str(), 0700);
  ::mkdir((root + "/tmp").c_str(), 0700);
  ::mkdir((root + "/bin").c_str(), 0700);
  self = root + "/bin/kestrune-agent.exe";
  std::ofstream(self, std::ios::binary)
      << kestrune::testing::peStandIn(kestrune::testing::versionInfo(kVersion));
  // How many inputs got as far as the zip writer, for the run's log.
  std::atexit([] { std::fprintf(stderr, "pack: %zu of %zu inputs packed\n", packed, inputs); });
  return 0;
}

namespace {

// A request body built from the bytes (see the head of the file).
std::string builtBody(FuzzedDataProvider& in) {
  static constexpr std::string_view alnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  nlohmann::json codes = nlohmann::json::array();
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 60);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    std::string code = "KS-";
    const auto shape = in.ConsumeIntegral<uint8_t>();
    if (shape == 0xFF) {
      // Any bytes (quotes, slashes, control bytes), with and without the
      // prefix: only the check sees them. In a request they would take the
      // export's refusal every time, and the fuzzer, drawn to the check's
      // many branches, would soon send little else.
      const std::string any = in.ConsumeRandomLengthString(70);
      checkCode(any);
      checkCode(code + any);
      continue;
    }
    {
      // Groups of letters and digits joined by single hyphens, as the center
      // makes them; now and then longer than a code may be.
      for (int g = 0; g <= shape % 4; ++g) {
        if (g > 0) code.push_back('-');
        const size_t len = in.ConsumeIntegralInRange<size_t>(1, shape == 0xFE ? 24 : 8);
        for (size_t k = 0; k < len; ++k)
          code.push_back(alnum[in.ConsumeIntegral<uint8_t>() % alnum.size()]);
      }
    }
    codes.push_back(code);
  }
  nlohmann::json req = {{"codes", codes}, {"ttl", in.ConsumeIntegral<int32_t>()}};
  return req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ++inputs;
  FuzzedDataProvider in(data, size);
  const std::string body = builtBody(in);
  // A fresh fake each time: it records every call it was asked.
  FakeOs fake;
  FakeOs* env = &fake;
  env->home = root + "/home";
  env->temp = root + "/tmp";
  env->self = self;
  env->answer(self, 0, std::string("kestrune ") + kVersion + "\n");

  // Each code on its own, as the export would meet it.
  PackRequest req;
  const bool decoded = decodeJson(body, req).has_value();
  bool allOK = !req.codes.empty();
  for (const auto& c : req.codes) allOK = checkCode(c) && allOK;
  (void)packLifetime(req.ttl);
  (void)packReadme(static_cast<int64_t>(req.codes.size()), req.ttl);
  (void)versionField(body);

  Json reply = hPackExportJSON("POST", body, *env);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
    broken("reply without ok: " + reply.dump());
  if (std::getenv("KESTRUNE_FUZZ_SHOW"))
    std::fprintf(stderr, "%s\n-> %s\n", body.c_str(), reply.dump().c_str());
  const bool ok = reply["ok"].get<bool>();
  if (ok && !(decoded && allOK))
    broken("exported a request it should refuse: " + std::string(body));
  if (ok) {
    ++packed;
    checkZip(reply["path"].get<std::string>(), req);
    ::unlink(reply["path"].get<std::string>().c_str());
  }
  if (leftovers(env->temp) != 0) broken("temporary folder left behind");
  return 0;
}
