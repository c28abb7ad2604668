// Shared by the targets that read control messages: a stream's message read
// without the general parser must be read exactly as the general parser and
// the decoders read it.
#pragma once

#include <string_view>

#include "fuzz_check.h"

#include "wire/flow_messages.h"
#include "wire/stream_notices.h"
#include "wire/wire_format.h"

namespace tunnel::fuzz {

// Runs the short reader first and takes its answer as the claim to test: the same text then goes
// through the general parser, and the type, id and any number must agree. The check is one-way.
inline void checkStreamNotice(std::string_view text) {
  using wire::StreamNotice;
  const auto notice = wire::readStreamNotice(text);
  // Declining a text is no failure, even one the general parser would accept, so a reader that
  // declines too much goes unnoticed here.
  if (!notice) return;
  const auto msg = wire::parseMessage(text);
  FUZZ_CHECK(msg.has_value());
  const auto type = wire::messageType(*msg);
  // A kind with no case would pass on the parse check alone, so a new kind needs its own.
  switch (notice->kind) {
    case StreamNotice::Kind::kTcpOpen: {
      FUZZ_CHECK(type == wire::kTypeTcpOpen);
      const auto open = wire::decodeTcpOpen(*msg);
      FUZZ_CHECK(open.has_value());
      FUZZ_CHECK(open->streamId == notice->id);
      FUZZ_CHECK(static_cast<uint64_t>(open->localPort) == notice->number);
      break;
    }
    case StreamNotice::Kind::kTcpOpened:
      FUZZ_CHECK(type == wire::kTypeTcpOpened);
      FUZZ_CHECK(wire::decodeTcpOpened(*msg)->streamId == notice->id);
      break;
    case StreamNotice::Kind::kTcpClose:
      FUZZ_CHECK(type == wire::kTypeTcpClose);
      FUZZ_CHECK(wire::decodeTcpClose(*msg)->streamId == notice->id);
      break;
    case StreamNotice::Kind::kTcpShutdown:
      FUZZ_CHECK(type == wire::kTypeTcpShutdown);
      FUZZ_CHECK(wire::decodeTcpShutdown(*msg)->streamId == notice->id);
      break;
    case StreamNotice::Kind::kWindowUpdate: {
      FUZZ_CHECK(type == wire::kTypeWindowUpdate);
      const auto update = wire::decodeWindowUpdate(*msg);
      FUZZ_CHECK(update.has_value());
      FUZZ_CHECK(update->id == notice->id);
      // The notice's number is a byte count here but the local port for kTcpOpen; for the other
      // three kinds it is not compared.
      FUZZ_CHECK(update->bytes == notice->number);
      break;
    }
  }
}

}  // namespace tunnel::fuzz
