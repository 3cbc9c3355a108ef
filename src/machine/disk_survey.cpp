#include "machine/disk_survey.h"

#include <set>

#include "machine/parsers.h"

namespace kestrune {

const std::vector<std::string>& diskCandidates() {
#if defined(__APPLE__)
  static const std::vector<std::string> c{"/"};
#else
  // The same places the node installer script weighs for model weights, so the
  // choice offered here is one the script can use. Docker's data root is taken
  // at its default place: asking the engine would make a survey (which the
  // install page takes while it draws) wait on the daemon.
  static const std::vector<std::string> c{"/data", "/home",           "/mnt/data",
                                          "/opt",  "/var/lib/docker", "/"};
#endif
  return c;
}

diskSurvey surveyDisks(Os& os, const std::vector<std::string>& candidates) {
  auto root = os.diskSpace("/");
  std::set<uint64_t> seen;
  if (root) seen.insert(root->device);
  diskSurvey s;
  bool any = false;
  for (const auto& path : candidates) {
    std::string name;
    double freeGiB = 0;
    if (path == "/") {
      name = "系统盘";
      freeGiB = statfsFreeGiB(os, "/");
    } else {
      auto st = os.diskSpace(path);
      if (!st || !seen.insert(st->device).second) continue;  // missing, or a disk already listed
      name = path;
      freeGiB = static_cast<double>(st->availBlocks * st->blockSize) / (1024.0 * 1024.0 * 1024.0);
    }
    s.All.push_back(diskLabel(name, freeGiB));
    if (!any || freeGiB > s.Best) {
      s.Best = freeGiB;
      s.BestDrv = name;
      any = true;
    }
  }
  return s;
}

diskSurvey detectDiskAll(Os& os, DiskSurveyCache& cache) {
  if (auto c = cache.fresh(os.now())) return *c;
  // The file system is asked without the cache's lock; two surveys at once
  // each store a whole result and the later one wins.
  diskSurvey s = surveyDisks(os, diskCandidates());
  cache.store(os.now(), s);
  return s;
}

}  // namespace kestrune
