// The control messages every TCP stream exchanges (tcp_open, tcp_opened,
// tcp_close, window_update, and tcp_shutdown where agreed), read without
// building a JSON document when they come in the one form our own encoder
// writes: members in sorted order, no spaces, no escapes, plain decimal
// numbers. They are the most frequent messages on a busy channel, and a
// document of three members cost more to build and take apart than the rest
// of a message's handling.
//
// Anything in another form, and any message the decoders would ignore, is
// not recognised here: the general parser then reads it, with the same
// result it always had.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tunnel::wire {

struct StreamNotice {
  enum class Kind { kTcpOpen, kTcpOpened, kTcpClose, kTcpShutdown, kWindowUpdate };
  Kind kind;
  // "stream_id" (tcp_open, tcp_opened, tcp_close, tcp_shutdown) or "id"
  // (window_update), pointing into the text read.
  std::string_view id;
  // "local_port" of tcp_open (1..65535), "bytes" of window_update (1 up to
  // the largest window); 0 otherwise.
  uint64_t number = 0;
};

std::optional<StreamNotice> readStreamNotice(std::string_view text);

}  // namespace tunnel::wire
