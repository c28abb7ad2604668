#include "wire/body_messages.h"

#include "wire/wire_format.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace tunnel::wire {

BodiesTokens bodiesTokensOf(std::string_view value) {
  BodiesTokens tokens;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string token = asciiLower(trimSpace(value.substr(0, comma)));
    tokens.binary = tokens.binary || token == kBinaryBodies;
    tokens.charset = tokens.charset || token == kWholeCharset;
    tokens.early = tokens.early || token == kEarlyData;
    tokens.halfClose = tokens.halfClose || token == kHalfClose;
    tokens.wsFrames = tokens.wsFrames || token == kWsFrames;
    tokens.requestFrames = tokens.requestFrames || token == kRequestFrames;
    tokens.bigFrames = tokens.bigFrames || token == kBigFrames;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tokens;
}

std::string bodiesHeaderValue(BodiesTokens tokens) {
  std::string out;
  if (tokens.binary) out = kBinaryBodies;
  if (tokens.charset) (out += out.empty() ? "" : ", ") += kWholeCharset;
  if (tokens.early) (out += out.empty() ? "" : ", ") += kEarlyData;
  if (tokens.halfClose) (out += out.empty() ? "" : ", ") += kHalfClose;
  if (tokens.wsFrames) (out += out.empty() ? "" : ", ") += kWsFrames;
  if (tokens.requestFrames) (out += out.empty() ? "" : ", ") += kRequestFrames;
  if (tokens.bigFrames) (out += out.empty() ? "" : ", ") += kBigFrames;
  return out;
}

std::string wsFrameHeader(std::string_view streamId, int64_t msgType) {
  std::string header = frameHeader(streamId);
  header += static_cast<char>(static_cast<uint8_t>(msgType));
  return header;
}

std::optional<WsFrameMessage> parseWsFrameMessage(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  return WsFrameMessage{static_cast<unsigned char>(payload[0]), payload.substr(1)};
}

std::string encodeRequestChunk(std::string_view id, std::string_view bytes) {
  constexpr std::string_view kChunk = "{\"chunk_b64\":\"";
  constexpr std::string_view kId = "\",\"id\":";
  constexpr std::string_view kTail = ",\"type\":\"request_chunk\"}\n";
  std::string out;
  // This sum mirrors the appends below; change both together.
  out.reserve(kChunk.size() + base64EncodedSize(bytes.size()) + kId.size() + jsonStringSize(id) + kTail.size());
  out += kChunk;
  base64EncodeAppend(out, bytes);
  out += kId;
  appendJSONString(out, id);
  out += kTail;
  return out;
}

std::string encodeRequestEnd(std::string_view id, bool aborted) {
  std::string out = aborted ? "{\"aborted\":true,\"id\":" : "{\"id\":";
  appendJSONString(out, id);
  out += ",\"type\":\"request_end\"}\n";
  return out;
}

std::optional<RequestChunk> decodeRequestChunk(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  RequestChunk chunk{std::string(*id), {}};
  // The result is ignored, so bytes decoded before a malformed spot stay; a missing chunk_b64
  // gives an empty piece.
  if (auto text = getString(msg, "chunk_b64"); text && !text->empty()) base64Decode(*text, chunk.bytes);
  return chunk;
}

std::optional<RequestEnd> decodeRequestEnd(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  return RequestEnd{std::string(*id), getBool(msg, "aborted").value_or(false)};
}

}  // namespace tunnel::wire
