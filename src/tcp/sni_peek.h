// The look at a shared-port connection's first bytes that decides where it
// goes: the TLS server name when the client starts with a ClientHello.
#pragma once

#include <chrono>
#include <string>

#include "core/net.h"
#include "tcp/client_hello.h"
#include "util/result.h"

namespace tunnel {

// Reads until the whole first TLS record is in (at most 16 KiB + 5 bytes),
// or at once when the client does not start with a TLS handshake, within
// `limit` in all. An error only when nothing at all arrived in time or the
// peer ended or failed first: "peek read failed: <cause>". Runs on the
// socket's strand; the socket stays open either way.
awaitable<Result<PeekResult>> peekSNI(tcp::socket& socket, std::chrono::milliseconds limit);

}  // namespace tunnel
