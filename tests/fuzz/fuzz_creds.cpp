// The credentials the client keeps and hands over: session.json as the client
// reads it back, and the KEY=value credentials file as the installer's own
// reader (read_kv_file of node-install.sh, run in a bash kept alive beside
// the fuzzer) takes it.
//
// The first byte picks the case:
//   0  the bytes as session.json: loading never fails loudly, and a loaded
//      session saved and loaded again is the same session;
//   1  the bytes as an earlier environment file: bash keeps exactly what a
//      literal reading keeps (known keys only, split at the first "=", the
//      last line of a key wins, nothing expanded);
//   2  the bytes as a redeem result's fields: a file writeCreds accepts reads
//      back in bash as exactly the values written, and one it refuses had a
//      line break or NUL in a value.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "center/state.h"
#include "install/creds.h"
#include "install/runner.h"
#include "os/os.h"

namespace {

using namespace kestrune;
using KV = std::map<std::string, std::string>;

std::string root;
// The real operating system, made once: the session writer, the host name
// and the temporary folder come from it.
const std::unique_ptr<Os> gOs = platformOs();
// Raw pipe ends, not stdio: libFuzzer's -timeout alarm (SIGALRM every
// timeout/2+1 seconds, its handler installed without SA_RESTART) interrupts a
// blocked read, and stdio takes the EINTR for the end of the stream.
int toBash = -1;
int fromBash = -1;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

const std::set<std::string>& knownKeys() {
  static const std::set<std::string> k = {
      "KESTRUNE_CENTER_HOST", "KESTRUNE_API",       "KESTRUNE_CENTER",    "KESTRUNE_SUPPLY_KEY",
      "KESTRUNE_FRP_TOKEN",   "KESTRUNE_IMAGE",     "KESTRUNE_IMAGE_URL", "KESTRUNE_QUANT",
      "KESTRUNE_CONTEXT",     "KESTRUNE_NODE_NAME", "KESTRUNE_NAME",      "KESTRUNE_LOCAL_PORT"};
  return k;
}

// The reader's functions cut from the embedded installer, so the harness
// follows the installer as it ships.
std::string readerFunctions() {
  auto text = installerText();
  if (!text) broken("no embedded installer: " + text.error().msg);
  size_t from = text->find("KNOWN_KEYS=");
  size_t to = text->find("\ntake() {");
  size_t end = to == std::string::npos ? to : text->find("\n}\n", to);
  if (from == std::string::npos || end == std::string::npos)
    broken("the installer's KEY=value reader is not where the harness looks for it");
  return text->substr(from, end + 3 - from);
}

void startBash() {
  const std::string script = root + "/reader.sh";
  std::ofstream(script) << readerFunctions() << R"(
while IFS= read -r file; do
  read_kv_file "$file"
  for k in $KNOWN_KEYS; do
    v=KV_$k
    if [ -n "${!v+x}" ]; then printf '%s=%s\0' "$k" "${!v}"; fi
  done
  printf 'END\0'
done
)";
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) broken("pipe");
  pid_t pid = ::fork();
  if (pid < 0) broken("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);  // bash's notes about NUL bytes
    ::execl("/bin/bash", "bash", "--noprofile", "--norc", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toBash = in[1];
  fromBash = out[0];
}

void sendToBash(const std::string& line) {
  size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(toBash, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) broken(std::string("writing to the bash reader: ") + std::strerror(errno));
    at += static_cast<size_t>(n);
  }
}

// The next byte from bash; only a real end of the pipe ends the reader.
char fromBashByte() {
  static char buf[4096];
  static size_t have = 0, next = 0;
  while (next == have) {
    ssize_t n = ::read(fromBash, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) broken(std::string("reading from the bash reader: ") + std::strerror(errno));
    if (n == 0) broken("the bash reader ended");
    have = static_cast<size_t>(n);
    next = 0;
  }
  return buf[next++];
}

// What bash's reader kept from the file holding `text`.
KV bashRead(const std::string& text) {
  const std::string file = root + "/kv.env";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << text;
  }
  sendToBash(file + "\n");
  KV kv;
  std::string item;
  for (;;) {
    char c = fromBashByte();
    if (c != 0) {
      item.push_back(c);
      continue;
    }
    if (item == "END") return kv;
    auto eq = item.find('=');
    kv[item.substr(0, eq)] = item.substr(eq + 1);
    item.clear();
  }
}

// A literal reading: lines at "\n" (a last line without one counts), NUL
// bytes dropped as bash's read drops them, split at the first "=".
KV literalRead(std::string_view text) {
  KV kv;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view raw = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string line;
    for (char c : raw)
      if (c != '\0') line.push_back(c);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (knownKeys().count(key)) kv[key] = line.substr(eq + 1);
  }
  return kv;
}

std::string show(const KV& kv) {
  std::string s;
  for (const auto& [k, v] : kv) s += "  " + k + "=[" + v + "]\n";
  return s;
}

void sessionCase(std::string_view bytes) {
  {
    std::ofstream f(sessionPath(*platformOs()), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  auto s = loadSession(*platformOs());
  if (!s) return;
  if (!saveSession(*gOs, *s)) broken("a loaded session cannot be saved");
  auto again = loadSession(*platformOs());
  if (!again) broken("a saved session does not load");
  if (writeJSON(toJson(*again)) != writeJSON(toJson(*s)))
    broken("session changed on a save: " + writeJSON(toJson(*s)) + " vs " +
           writeJSON(toJson(*again)));
  struct stat st {};
  if (::stat(sessionPath(*platformOs()).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
    broken("session.json is not 0600");
}

void envFileCase(std::string_view bytes) {
  KV got = bashRead(std::string(bytes));
  KV want = literalRead(bytes);
  if (got != want) broken("bash kept:\n" + show(got) + "a literal reading keeps:\n" + show(want));
}

void credsCase(FuzzedDataProvider& in) {
  RedeemResult r;
  r.CenterHost = in.ConsumeRandomLengthString(64);
  r.API = in.ConsumeRandomLengthString(64);
  r.SupplyKey = in.ConsumeRandomLengthString(64);
  r.FRPToken = in.ConsumeRandomLengthString(64);
  r.Image = in.ConsumeRandomLengthString(64);
  r.Model = in.ConsumeRandomLengthString(32);
  r.Context = in.ConsumeIntegral<int64_t>();
  std::string device = in.ConsumeRandomLengthString(64);
  const std::vector<std::string> values = {r.CenterHost, r.API,   r.SupplyKey, r.FRPToken,
                                           r.Image,      r.Model, device};
  bool breaks = false;
  for (const auto& v : values)
    if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) breaks = true;

  auto f = writeCreds(*gOs, r, device, {root});
  if (!f) {
    if (!breaks) broken("writeCreds refused plain values: " + f.error().msg);
    return;
  }
  if (breaks) broken("writeCreds took a value with a line break");
  struct stat st {};
  if (::stat(f->path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
    broken("credentials file is not 0600");
  std::ifstream file(f->path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  f->cleanup();

  KV got = bashRead(text);
  KV want = {{"KESTRUNE_CENTER_HOST", r.CenterHost},
             {"KESTRUNE_API", r.API},
             {"KESTRUNE_SUPPLY_KEY", r.SupplyKey},
             {"KESTRUNE_FRP_TOKEN", r.FRPToken},
             {"KESTRUNE_IMAGE", r.Image},
             {"KESTRUNE_QUANT", r.Model},
             {"KESTRUNE_CONTEXT", r.Context ? std::to_string(r.Context) : ""},
             {"KESTRUNE_NODE_NAME", device.empty() ? localHostName(*gOs) : device}};
  if (got != want)
    broken("the installer reads:\n" + show(got) + "the client wrote:\n" + show(want));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kestrune-fuzz-creds-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  root = tmpl;
  ::setenv("HOME", tmpl, 1);
  (void)dir(*platformOs());
  startBash();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      sessionCase(rest);
      break;
    case 1:
      envFileCase(rest);
      break;
    default: {
      FuzzedDataProvider in(data + 1, size - 1);
      credsCase(in);
      break;
    }
  }
  return 0;
}
