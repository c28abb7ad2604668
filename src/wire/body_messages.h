// Request bodies in pieces, part of the flow-control extension
// (docs/flow-control.md): a `request` marked "body_stream" is followed by
// request_chunk messages under the client's window and one request_end.
// Only ever sent on a connection that negotiated the extension.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel::wire {

// Bodies as binary data frames (docs/flow-control.md, "Binary bodies"):
// the client asks with this header on its upgrade, and a server that speaks
// it answers the 101 with the same header. Only then do answer pieces travel
// as binary frames named by their request id instead of base64 inside
// response_chunk.
inline constexpr std::string_view kBodiesHeader = "X-Tunnel-Bodies";
inline constexpr std::string_view kBinaryBodies = "binary";
// A second token of the same header: whole answers keep the charset of
// their Content-Type, which the base protocol strips (so a client must
// otherwise stream every text answer that names one).
inline constexpr std::string_view kWholeCharset = "charset";
// A third token: a TCP stream's first bytes may follow its tcp_open before
// the client confirms it (tcp_opened), and the client holds them until its
// local connection is made.
inline constexpr std::string_view kEarlyData = "early";
// On a visitor's channel (/connect) the token lets a connect_request carry
// the stream's first bytes ("early_b64"), at most this many: what the
// smallest window takes, so that the tunnel client can always hold them.
inline constexpr size_t kMaxVisitorEarlyBytes = 16u << 10;
// A fourth token: a TCP stream's two directions end apart. A side whose
// source ends sends tcp_shutdown and goes on taking the other direction;
// tcp_close still ends the stream both ways.
inline constexpr std::string_view kHalfClose = "halfclose";
// A fifth token: a public WebSocket session's messages travel as binary
// data frames of the session's id instead of base64 inside ws_data (see
// wsFrameHeader).
inline constexpr std::string_view kWsFrames = "wsframes";
// A sixth token: the pieces of a streamed request body (under flow
// control) travel as binary data frames named by the request id instead of
// base64 inside request_chunk.
inline constexpr std::string_view kRequestFrames = "requestframes";
// A seventh token: a data frame of a TCP stream from the server may carry
// up to kBigFrameBytes of the stream (within the stream's window under flow
// control) instead of one read's worth. Each frame costs both sides a
// message; a bulk stream then costs a quarter of them.
inline constexpr std::string_view kBigFrames = "bigframes";
inline constexpr size_t kBigFrameBytes = 1u << 20;
// The tokens of one side's header, each asked for or agreed to on its own.
struct BodiesTokens {
  bool binary = false;
  bool charset = false;
  bool early = false;
  bool halfClose = false;
  bool wsFrames = false;
  bool requestFrames = false;
  bool bigFrames = false;
};
// The tokens a header value (a comma-separated list, in any case) names;
// an absent header is "". Unknown tokens are left out.
BodiesTokens bodiesTokensOf(std::string_view value);
// The header's value for `tokens` ("binary, charset, early, halfclose,
// wsframes, requestframes, bigframes"); "" for none.
std::string bodiesHeaderValue(BodiesTokens tokens);
// The tokens both sides name: what one asks for and the other offers (or
// agreed to) is what the connection speaks.
constexpr BodiesTokens commonTokens(BodiesTokens a, BodiesTokens b) {
  return {.binary = a.binary && b.binary,
          .charset = a.charset && b.charset,
          .early = a.early && b.early,
          .halfClose = a.halfClose && b.halfClose,
          .wsFrames = a.wsFrames && b.wsFrames,
          .requestFrames = a.requestFrames && b.requestFrames,
          .bigFrames = a.bigFrames && b.bigFrames};
}

// Under "wsframes", one message of a WebSocket session is one data frame of
// the session's id whose payload starts with the message's kind (the
// msg_type of ws_data: 1 text, 2 binary) in one byte, the message after it.
// The header to send in front of the message.
std::string wsFrameHeader(std::string_view streamId, int64_t msgType);
// The kind and the message of such a frame's payload; nullopt when the
// payload is empty (it names no kind).
struct WsFrameMessage {
  int64_t msgType = 0;
  std::string_view data;
};
std::optional<WsFrameMessage> parseWsFrameMessage(std::string_view payload);

inline constexpr std::string_view kTypeRequestChunk = "request_chunk";  // server to client
inline constexpr std::string_view kTypeRequestEnd = "request_end";      // server to client

// {"chunk_b64":...,"id":...,"type":"request_chunk"}
std::string encodeRequestChunk(std::string_view id, std::string_view bytes);
// {"id":...,"type":"request_end"}, with "aborted":true when the caller's
// body broke off: the local app must not take what it got for the whole.
std::string encodeRequestEnd(std::string_view id, bool aborted);

struct RequestChunk {
  std::string id;
  std::string bytes;  // decoded; a malformed spot ends the decoding
};
// Ignored (nullopt) without a text "id".
std::optional<RequestChunk> decodeRequestChunk(const boost::json::object& msg);

struct RequestEnd {
  std::string id;
  bool aborted = false;
};
std::optional<RequestEnd> decodeRequestEnd(const boost::json::object& msg);

}  // namespace tunnel::wire
