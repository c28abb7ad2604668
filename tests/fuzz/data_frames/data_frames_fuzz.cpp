// One input is read four ways, each a piece of outside input that is not
// JSON: a binary data frame (a stream's bytes on /ws or /connect, from
// either side), the value of the flow-control header on an upgrade request
// or its answer, a TUNNEL_FLOW_WINDOW setting, and the value of the
// binary-bodies header of an upgrade.
//
// A frame that parses names exactly the bytes that were sent: the length
// byte's count of id bytes, the rest payload, nothing lost or shared; and a
// frame we build parses back to its parts. A window read from a header or a
// setting is one the code accepts, and an announced window is read back. The
// bodies header names each token ("binary", "charset", "early", "halfclose",
// "wsframes", "requestframes") exactly when one of its comma-separated items is that token
// between spaces, in any case. A frame read as a WebSocket session's message
// keeps every byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"

#include "util/ascii.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"

namespace {

using namespace tunnel;

void checkFrame(std::string_view bytes) {
  const auto frame = wire::parseFrame(bytes);
  const size_t idLen = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
  if (!frame) {
    FUZZ_CHECK(bytes.size() < 2 || bytes.size() < 1 + idLen);
    return;
  }
  FUZZ_CHECK(bytes.size() >= 2 && bytes.size() >= 1 + idLen);
  FUZZ_CHECK(frame->streamId.size() == idLen);
  FUZZ_CHECK(frame->streamId.data() == bytes.data() + 1);
  FUZZ_CHECK(frame->payload.data() == bytes.data() + 1 + idLen);
  FUZZ_CHECK(frame->payload.size() == bytes.size() - 1 - idLen);
  FUZZ_CHECK(wire::buildFrame(frame->streamId, frame->payload) == bytes);
  FUZZ_CHECK(wire::frameHeader(frame->streamId) + std::string(frame->payload) == bytes);

  // The same parts framed by us: the id is the payload's first bytes, cut
  // to what the length byte can count, the payload the rest.
  const std::string_view id = bytes.substr(0, std::min<size_t>(bytes.size() / 2, 255));
  const std::string_view payload = bytes.substr(id.size());
  const std::string built = wire::buildFrame(id, payload);
  FUZZ_CHECK(built.size() == 1 + bytes.size());
  const auto back = wire::parseFrame(built);
  FUZZ_CHECK(back && back->streamId == id && back->payload == payload);

  // Read as a WebSocket session's message: the first payload byte is its
  // kind, the rest the message, and one we frame reads back the same.
  const auto message = wire::parseWsFrameMessage(frame->payload);
  FUZZ_CHECK(message.has_value() == !frame->payload.empty());
  if (message) {
    FUZZ_CHECK(message->msgType == static_cast<unsigned char>(frame->payload[0]));
    FUZZ_CHECK(message->data.data() == frame->payload.data() + 1 && message->data.size() == frame->payload.size() - 1);
    const std::string framed = wire::wsFrameHeader(frame->streamId, message->msgType) + std::string(message->data);
    FUZZ_CHECK(framed == bytes);
  }
}

bool usable(uint64_t w) { return w >= wire::kMinWindow && w <= wire::kMaxWindow; }

void checkFlowHeader(std::string_view value) {
  if (auto window = wire::parseFlowHeader(value)) {
    FUZZ_CHECK(usable(*window) || *window == wire::kUnstatedWindow);
    // Only a first parameter of "1" announces the extension.
    std::string_view version = value.substr(0, value.find(';'));
    version.remove_prefix(std::min(version.size(), version.find_first_not_of(" \t")));
    version = version.substr(0, version.find_last_not_of(" \t") + 1);
    FUZZ_CHECK(version == "1");
  }
  // Any window we announce is the one the other side reads, whatever other
  // parameters the input would add after it.
  uint64_t wanted = 0;
  for (size_t i = 0; i < value.size() && i < 8; ++i) wanted = wanted << 8 | static_cast<unsigned char>(value[i]);
  wanted = wire::kMinWindow + wanted % (wire::kMaxWindow - wire::kMinWindow + 1);
  FUZZ_CHECK(wire::parseFlowHeader(wire::flowHeaderValue(wanted)) == wanted);
  const std::string extended = wire::flowHeaderValue(wanted) + ";" + std::string(value.substr(0, value.find("window")));
  FUZZ_CHECK(wire::parseFlowHeader(extended) == wanted);
}

void checkWindowSetting(std::string_view text) {
  // An environment value ends at its first NUL.
  const std::string value(text.substr(0, text.find('\0')));
  const uint64_t window = wire::windowSetting(value.c_str());
  FUZZ_CHECK(usable(window));
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) FUZZ_CHECK(window == wire::kBuiltInWindow);
  if (window != wire::kBuiltInWindow) FUZZ_CHECK(digits);
  if (digits && value.size() <= 19) {
    const uint64_t asked = std::stoull(value);
    FUZZ_CHECK(window == (usable(asked) ? asked : wire::kBuiltInWindow));
  }
}

// True for `name` in any case with nothing else but spaces around it.
bool isToken(std::string_view token, std::string_view name) {
  const std::string lower = asciiLower(token);
  const size_t at = lower.find(name);
  if (at == std::string::npos) return false;
  return wire::trimSpace(token.substr(0, at)).empty() && wire::trimSpace(token.substr(at + name.size())).empty();
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiUpper(c);
  return out;
}

void checkBodiesHeader(std::string_view value) {
  struct Token {
    std::string_view name;
    bool wire::BodiesTokens::*flag;
  };
  for (const auto& [name, flag] : {Token{wire::kBinaryBodies, &wire::BodiesTokens::binary},
                                   Token{wire::kWholeCharset, &wire::BodiesTokens::charset},
                                   Token{wire::kEarlyData, &wire::BodiesTokens::early},
                                   Token{wire::kHalfClose, &wire::BodiesTokens::halfClose},
                                   Token{wire::kWsFrames, &wire::BodiesTokens::wsFrames},
                                   Token{wire::kRequestFrames, &wire::BodiesTokens::requestFrames}}) {
    bool anyToken = false;
    for (std::string_view rest = value;;) {
      const size_t comma = rest.find(',');
      anyToken = anyToken || isToken(rest.substr(0, comma), name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    FUZZ_CHECK(wire::bodiesTokensOf(value).*flag == anyToken);
    // Whatever else a list holds, a token in it is found.
    const std::string before = std::string(name) + "," + std::string(value);
    const std::string after = std::string(value) + ", " + upper(name) + " ";
    FUZZ_CHECK(wire::bodiesTokensOf(before).*flag && wire::bodiesTokensOf(after).*flag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkFrame(bytes);
  checkFlowHeader(bytes);
  checkWindowSetting(bytes);
  checkBodiesHeader(bytes);
  return 0;
}
