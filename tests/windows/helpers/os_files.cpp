// os-files.exe FOLDER: runs the Windows twin's checked file calls in FOLDER
// and prints what each did, one "name=observation" line per step, for the
// Wine test to compare with what the POSIX twin does.
#include <cstdio>
#include <string>

#include "os/os.h"

namespace {

// The Wine test compares the whole output with a fixed list in order, so a renamed, added or moved
// step must change there too.
void say(const char* name, const std::string& what) { std::printf("%s=%s\n", name, what.c_str()); }

// Keeps only success or failure, so error wording never reaches the compared output.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : "refused";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 125;
  using namespace kestrune;
  auto os = platformOs();
  std::wstring w = argv[1];
  const std::string dir(w.begin(), w.end());  // the test passes an ASCII path
  const std::string f = dir + "\\secret", g = dir + "\\fresh";

  (void)os->writeFileAtomic(f, "secret", 0600);
  auto read = os->readFileNoFollow(f);
  say("read", read ? read->content : "refused");
  say("readOwned", read && read->info.ownedByUs ? "yes" : "no");
  // The limit of 3 cuts "secret" to "sec"; a failed read prints an empty value.
  say("readShort", read ? os->readFileNoFollow(f, 3).value_or(FileRead{}).content : "");
  say("readFolder", outcome(os->readFileNoFollow(dir)));
  say("openReadFolder", outcome(os->openRead(dir)));
  say("exclusiveExisting", outcome(os->createExclusive(f)));

  auto h = os->createExclusive(g, 0600);
  say("exclusiveFresh", outcome(h));
  // Later steps dereference the handle, so a failed open ends the run with 1.
  if (!h) return 1;
  say("writeAll", outcome(os->writeAll(*h, std::string(300000, 'x'))));
  say("sync", outcome(os->syncHandle(*h)));
  auto hi = os->handleInfo(*h);
  say("handleSize", hi ? std::to_string(hi->size) : "none");
  os->closeHandle(*h);

  // The file holds 300000 bytes here, so reading back just "ab" shows the old content went.
  auto t = os->openTruncate(g, 0600);
  say("truncate", outcome(t));
  if (!t) return 1;
  (void)os->writeAll(*t, "ab");
  os->closeHandle(*t);
  say("afterTruncate", os->readFile(g).value_or("?"));

  auto r = os->openRead(g);
  say("openRead", outcome(r));
  if (!r) return 1;
  // Successive reads move the handle's position: "a", then "b", then empty at the end, where "?"
  // would mean failure.
  say("readSome1", os->readSome(*r, 1).value_or("?"));
  say("readSomeRest", os->readSome(*r, 10).value_or("?"));
  say("readSomeEnd", os->readSome(*r, 10).value_or("?"));
  say("readAt1", os->readAt(*r, 1, 10).value_or("?"));
  say("readAtPastEnd", os->readAt(*r, 9, 10).value_or("?"));
  // Identity is taken before the atomic rewrite, to compare with what the same name leads to
  // afterwards.
  auto before = os->handleInfo(*r);
  os->closeHandle(*r);

  (void)os->writeFileAtomic(g, "ab", 0600);
  auto after = os->fileInfo(g);
  say("replacedIsAnotherFile",
      before && after ? (before->inode != after->inode ? "yes" : "no") : "unknown");
  say("sameVolume", before && after ? (before->device == after->device ? "yes" : "no") : "unknown");
  say("userId", std::to_string(os->userId()));
  // The count differs between machines, so only its sign is printed.
  say("processors", os->processorCount() > 0 ? "some" : "none");
  return 0;
}
