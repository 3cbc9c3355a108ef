// The POSIX twin's exchange over a Unix-domain stream socket (Os::exchangeLocal).
#pragma once

#include "os/os.h"

namespace kestrune::posix {

Os::SocketReply exchangeLocal(const std::string& path, const std::string& request,
                              std::chrono::milliseconds timeout, std::size_t max,
                              const std::function<bool(std::string_view)>& complete);

}  // namespace kestrune::posix
