// The node container's state from the container engine's own socket: one
// HTTP/1.1 request over a Unix-domain socket, so that the window's periodic
// look at the node starts no process.
//
// Thread-safety: the functions keep no state; call them from any task (the
// request waits for the engine, at most the time limit given).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.h"

namespace kestrune {

// How long the engine may take to answer.
inline constexpr std::chrono::milliseconds kEngineTimeout{3000};
// The engine's socket when DOCKER_HOST is unset or empty.
inline constexpr std::string_view kDefaultEngineSocket = "/var/run/docker.sock";

// The socket to ask: DOCKER_HOST's path when it is "unix://<path>", the
// default when DOCKER_HOST is unset or empty; nullopt when DOCKER_HOST names
// another kind of address (tcp://, ssh://, npipe://), which only the docker
// program knows how to reach.
std::optional<std::string> engineSocketPath(Os& os);

// An HTTP response as read from a socket. Its own name: the center's HttpReply
// holds a long status, and two layouts under one name let the linker mix them.
struct EngineReply {
  int status = 0;
  std::string body;  // chunked transfer coding undone
};
// Whether `data` holds a whole response (headers and the body its
// Content-Length or chunked coding announces); a response with neither ends
// when the peer closes.
bool httpReplyComplete(std::string_view data);
// The response in `data`, read until the peer closed; nullopt when it is not
// one: no status line, headers unfinished, a body shorter than announced, a
// broken chunk.
std::optional<EngineReply> parseHttpReply(std::string_view data);

// What the engine said about the node container.
struct EngineAnswer {
  enum class Kind {
    NoSocket,  // no engine socket there: ask the docker program instead
    Unknown,   // the engine is unreachable, denied access or answered nonsense
    State,     // `state` holds the container's status word ("absent": no such container)
  };
  Kind kind = Kind::Unknown;
  std::string state;
};
// GET /containers/kestrune-node/json on the socket at `socketPath`. The path
// carries no API version, so the engine answers in its own current one.
EngineAnswer askEngine(Os& os, const std::string& socketPath,
                       std::chrono::milliseconds timeout = kEngineTimeout);

}  // namespace kestrune
