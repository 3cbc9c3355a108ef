// A plain-HTTP exchange with a loopback peer without libcurl: `status`
// against a local center and the agent's ping of an older agent then never
// map libcurl and its TLS, Kerberos and LDAP libraries.
//
// It takes only requests that are safe to ask twice (GET or HEAD without a
// body) to http://127.x.x.x or http://[::1], and answers like the libcurl
// transport: the same failure texts for a refused connection, a reset, a
// silent close, a time-out and an oversized header, and a reply whose body
// broke off is still a reply. nullopt hands the request to libcurl, which asks
// again from the start: a request it does not take, a redirect to follow, a
// connection that failed other than by refusal, or an answer that is no plain
// HTTP/1.x response.
#pragma once

#include <expected>
#include <optional>

#include "center/http.h"

namespace kestrune {

std::optional<std::expected<HttpReply, HttpError>> plainHttpDo(const HttpRequest& req);

}  // namespace kestrune
