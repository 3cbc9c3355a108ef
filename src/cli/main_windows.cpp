// The Windows entry point (kestrune-agent.exe): UTF-8 arguments from the
// wide command line, and a console that shows UTF-8 and colour sequences for
// as long as the program runs (the batch file's own code page comes back).
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "os/os.h"
#include "os/win_dllsearch.h"
#include "os/win_text.h"

namespace {

class Console {
 public:
  Console() : oldOut_(::GetConsoleOutputCP()) {
    ::SetConsoleOutputCP(CP_UTF8);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (::GetConsoleMode(out, &oldMode_)) {
      hasMode_ = true;
      ::SetConsoleMode(out, oldMode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
  ~Console() {
    if (oldOut_) ::SetConsoleOutputCP(oldOut_);
    if (hasMode_) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), oldMode_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

 private:
  UINT oldOut_;
  DWORD oldMode_ = 0;
  bool hasMode_ = false;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything can load a DLL at run time. Without the restriction the
  // program would look for DLLs in its own folder, which the user who
  // copied it there can write, while it runs as administrator: it stops.
  if (!kestrune::restrictDllSearch()) {
    std::cerr << "无法只从系统目录加载 DLL（SetDefaultDllDirectories / WinHTTP / CNG），"
                 "为安全起见不运行；请先更新 Windows。\n";
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kestrune::narrow(argv[i]));
  int rc;
  {
    Console console;
    auto os = kestrune::platformOs();
    rc = kestrune::runMain(*os, args, std::cout);
    std::cout.flush();
  }
  return rc;
}
