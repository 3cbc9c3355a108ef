// The POSIX twin's Unix-domain stream sockets: the exchange with a local
// service (Os::exchangeLocal) and the channel to a child (Os::channelPair).
#pragma once

#include "os/os.h"

namespace kestrune::posix {

Os::SocketReply exchangeLocal(const std::string& path, const std::string& request,
                              std::chrono::milliseconds timeout, std::size_t max,
                              const std::function<bool(std::string_view)>& complete);

// The channel members of Os (a Unix-domain socket pair).
Result<std::pair<NativeHandle, NativeHandle>> channelPair();
Result<std::optional<std::string>> channelRead(NativeHandle end, std::size_t max,
                                               std::chrono::milliseconds wait);
Status channelSend(NativeHandle end, std::string_view data, std::chrono::milliseconds limit);
void channelShutdown(NativeHandle end);

}  // namespace kestrune::posix
