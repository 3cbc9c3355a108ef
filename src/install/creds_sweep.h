// Credentials files that outlived their run. A writer killed with SIGKILL
// (say while the elevation dialog was open) cannot remove its file, which
// would then keep the supply key and tunnel token for good. Each file's name
// carries its writer's process ID, so any later process can tell a file
// whose writer is gone from one that is still being used.
//
// Thread-safety: no state; call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace kestrune {

// "kestrune-creds-<pid>-<random hex>.env".
std::string credsFileName(long pid, std::string_view randomHex);
// The writer's process ID in a name credsFileName made; nullopt for any other
// name, the older "kestrune-creds-<hex>.env" included.
std::optional<long> credsWriterPid(std::string_view name);

// Older names say nothing about their writer: such a file is stale once it
// is older than the longest privileged run.
inline constexpr std::chrono::hours kUnnamedCredsAge{10};

// Removes, in each of `dirs` (empty: the state directory and the system's
// temporary directory), the credentials files whose run is over: ours,
// regular files (links and folders are left alone), whose writer process is
// gone (older names: older than kUnnamedCredsAge), and which the live run, if
// any, does not name as its own (a live run that names none keeps them all:
// its privileged command may not have read its file yet). Returns the paths
// removed. Call at every start of a front end and before every run.
std::vector<std::string> sweepStaleCreds(Os& os, const std::vector<std::string>& dirs = {});

}  // namespace kestrune
