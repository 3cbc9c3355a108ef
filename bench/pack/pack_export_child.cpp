// One pack export in a program of its own, for bench_pack: the bench measures
// its peak memory from outside, beside zip's. `bench_pack_export WORK` exports
// WORK/bin/kestrune (the running program the export finds) with the bench's
// 50 codes into WORK/home; `--idle` returns at once, for the floor.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"
#include "support/fake_os.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "--idle") == 0) return 0;
  std::string work = argv[1];
  kestrune::testing::FakeOs env;
  env.realSpawn = true;
  env.self = work + "/bin/kestrune";
  env.home = work + "/home";
  env.temp = work + "/tmp";
  std::vector<std::string> codes;
  for (int i = 1; i <= 50; ++i) codes.push_back(fmt::format("KS-BNCH-{:04}", i));
  kestrune::Json body = {{"codes", codes}, {"ttl", 172800}};
  kestrune::Json r = kestrune::hPackExportJSON("POST", body.dump(), env);
  if (r.value("ok", false) != true) {
    std::fprintf(stderr, "export failed: %s\n", r.dump().c_str());
    return 1;
  }
  return 0;
}
