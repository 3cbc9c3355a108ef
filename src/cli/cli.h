// The command-line front end: global options, dispatch and the commands
// answered without a window.
//
// Commands print to the stream they are given (standard output in the
// program), so tests capture their output.
#pragma once

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "center/options.h"
#include "os/os.h"

namespace kestrune {

struct ParsedArgs {
  std::vector<std::string> rest;  // arguments that are not global options, in order
  bool help = false;              // -h / --help was given
  bool json = false;              // --json: machine-readable output (json_out.h)
  Options options;                // the global options
};

// One left-to-right pass over the arguments. `deviceNameEnv`: KESTRUNE_NAME,
// the device name when --name is absent.
ParsedArgs parseGlobal(const std::vector<std::string>& args,
                       const std::optional<std::string>& deviceNameEnv = std::nullopt);

// The base name of argv0 without a trailing ".exe".
std::string binName(const std::string& argv0);
void usage(std::ostream& out, const std::string& bin);

// `os`: the pauses between the center client's attempts.
int cmdStatus(Os& os, const Options& opts, std::ostream& out);
void cmdVersion(std::ostream& out);

// The claim code `install` is given: the argument after the command word;
// "-" reads the first line of `in`; with no argument, KESTRUNE_CLAIM_CODE
// when it is set and not empty. None: no code given (the usage line).
std::optional<std::string> claimCodeOf(Os& os, const ParsedArgs& p, std::istream& in);

// The whole program: parse, dispatch, return the exit status. Every outside
// effect goes through `os`. `installer`: the text install and uninstall run
// instead of the embedded installer (tests). `in`: where `install -` reads
// the code.
int runMain(Os& os, const std::vector<std::string>& argv, std::ostream& out,
            const std::optional<std::string>& installer = std::nullopt,
            std::istream& in = std::cin);

}  // namespace kestrune
