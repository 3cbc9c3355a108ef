// A private HOME per test, and scoped environment variables, so no test
// touches the real ~/.kestrune or inherits the caller's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);  // nullopt: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  // Creates a fresh folder, points HOME at it, clears KESTRUNE_CENTER,
  // KESTRUNE_WRENLY_BASE and KESTRUNE_NAME, and resets the global options.
  TempHome();
  ~TempHome();  // restores the environment and removes the folder
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string stateDir() const { return path_ + "/.kestrune"; }
  std::string read(const std::string& relative) const;  // file under the home, "" if none
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  std::vector<ScopedEnv*> env_;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Runs a command line through /bin/sh, capturing standard output (and error
// when `mergeStderr`), with extra environment assignments "K=V".
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     bool mergeStderr = false, int timeoutSeconds = 60);

}  // namespace kestrune::testing
