// What travels over the tunnel control channel (/ws) and the visitor channel
// (/connect): JSON text messages named by their "type", binary data frames,
// stream ids, and the texts of our close frames. Pure functions only; the
// sessions that read and write sockets live elsewhere and build on this.
//
// Received JSON follows the peer's (Go) view of numbers: every number is a
// double, truncated toward zero where an integer is meant, and a member of
// the wrong JSON type counts as missing. Messages we send are produced with
// their exact bytes: members sorted by key, "<", ">", "&" escaped, and a
// trailing line feed on everything that goes through WriteJSON.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunnel::wire {

// ---------------------------------------------------------------------------
// Message types ("type" member).

// Server to tunnel client.
inline constexpr std::string_view kTypeConnected = "connected";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeWsUpgrade = "ws_upgrade";
inline constexpr std::string_view kTypeWsData = "ws_data";  // both directions
inline constexpr std::string_view kTypeTcpOpen = "tcp_open";
inline constexpr std::string_view kTypeTcpClose = "tcp_close";  // both directions
// Both directions, only where both sides agreed to "halfclose"
// (docs/flow-control.md): the sender's side of the stream has ended.
inline constexpr std::string_view kTypeTcpShutdown = "tcp_shutdown";
inline constexpr std::string_view kTypeTcpRegistered = "tcp_registered";
inline constexpr std::string_view kTypeHttpPortRegistered = "http_port_registered";
inline constexpr std::string_view kTypeSubdomainRegistered = "subdomain_registered";
inline constexpr std::string_view kTypeSubdomainError = "subdomain_error";
// Tunnel client to server.
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeResponseStart = "response_start";
inline constexpr std::string_view kTypeResponseChunk = "response_chunk";
inline constexpr std::string_view kTypeResponseEnd = "response_end";
inline constexpr std::string_view kTypeTcpOpened = "tcp_opened";
inline constexpr std::string_view kTypeClientInfo = "client_info";
inline constexpr std::string_view kTypeP2PInfo = "p2p_info";
inline constexpr std::string_view kTypeTcpRegister = "tcp_register";
inline constexpr std::string_view kTypeHttpPortRegister = "http_port_register";
inline constexpr std::string_view kTypeSubdomainRegister = "subdomain_register";
// Visitor channel ("ping" too).
inline constexpr std::string_view kTypeConnectWelcome = "connect_welcome";
inline constexpr std::string_view kTypeConnectRequest = "connect_request";
inline constexpr std::string_view kTypeConnectReady = "connect_ready";
// Ours, to a visitor that agreed to early data: the stream the request
// became is opened and not yet confirmed; its frames may start.
inline constexpr std::string_view kTypeConnectPending = "connect_pending";
inline constexpr std::string_view kTypeConnectError = "connect_error";
inline constexpr std::string_view kTypeConnectClose = "connect_close";  // both directions

// "msg_type" of ws_data: the WebSocket frame kind of the carried message.
inline constexpr int64_t kWsText = 1;
inline constexpr int64_t kWsBinary = 2;

// ---------------------------------------------------------------------------
// Control frames.

inline constexpr uint16_t kCloseHeartbeatTimeout = 4008;
inline constexpr std::string_view kCloseHeartbeatTimeoutText = "Heartbeat timeout";
inline constexpr uint16_t kCloseTunnelOccupied = 4010;
inline constexpr std::string_view kCloseTunnelOccupiedText =
    "Tunnel already occupied by another connection";
inline constexpr uint16_t kCloseTunnelDeleted = 4001;
inline constexpr std::string_view kCloseTunnelDeletedText = "Tunnel deleted";

// Payload of the heartbeat ping, and of the ping that tests whether an
// existing connection is still alive when its tunnel connects again.
inline constexpr std::string_view kPingHeartbeat = "hb";
inline constexpr std::string_view kPingProbe = "probe";

// ---------------------------------------------------------------------------
// Fixed texts of server messages.

inline constexpr std::string_view kNoAvailablePorts = "no available ports";
inline constexpr std::string_view kSubdomainEmpty = "subdomain cannot be empty";
inline constexpr std::string_view kConnectWelcomeText = "Connected to tunnel server";
inline constexpr std::string_view kTunnelDisconnected = "tunnel disconnected";
inline constexpr std::string_view kPortRequired = "port is required";
inline constexpr std::string_view kFailedToOpenStream = "failed to open stream on tunnel";

// "subdomain '<name>' is taken by another tunnel"
std::string subdomainTakenMessage(std::string_view subdomain);
// "tunnel not found or offline (subdomain=<s>, code=<c>)"
std::string tunnelNotFoundMessage(std::string_view subdomain, std::string_view code);
// "access denied: auth_token does not match tunnel <code>"
std::string accessDeniedMessage(std::string_view code);
// "connection timeout - local service may not be available on port <port>"
std::string connectionTimeoutMessage(int64_t port);

// ---------------------------------------------------------------------------
// Reading received JSON.

// The message as an object, or nullopt when `text` is not exactly one JSON
// object (surrounding white space, such as a trailing line feed, is fine).
// Every number in the result is stored as a double; a number too large for a
// double makes the whole message invalid.
std::optional<boost::json::object> parseMessage(std::string_view text);

// A JSON text this server wrote from a received message and kept (a
// client's peer-to-peer list), read with the nesting limit the message was
// read with: whatever was accepted and stored reads back. nullopt when it
// is not JSON.
std::optional<boost::json::value> parseStoredJSON(std::string_view text);

// The "type" text, or "" when missing or not text.
std::string_view messageType(const boost::json::object& msg);

// Member accessors: nullopt (or nullptr) when the member is missing or of
// another JSON type.
std::optional<std::string_view> getString(const boost::json::object& msg, std::string_view key);
// Any number (int64, uint64 or double storage), as a double.
std::optional<double> getNumber(const boost::json::object& msg, std::string_view key);
// A number truncated toward zero (clamped to the int64 range).
std::optional<int64_t> getInt(const boost::json::object& msg, std::string_view key);
std::optional<bool> getBool(const boost::json::object& msg, std::string_view key);
const boost::json::object* getObject(const boost::json::object& msg, std::string_view key);
const boost::json::array* getArray(const boost::json::object& msg, std::string_view key);

// `s` without surrounding Unicode white space, as Go's strings.TrimSpace.
std::string_view trimSpace(std::string_view s);
// `s` with every letter in lower case (Unicode simple case mapping, as Go's
// strings.ToLower; bytes that are not valid UTF-8 become U+FFFD).
std::string toLower(std::string_view s);
// How subdomain names arrive: trimmed, then lowered.
std::string normalizeSubdomain(std::string_view s);

// ---------------------------------------------------------------------------
// Typed decoders of received messages. Each takes a message already known to
// be of its type and returns nullopt only when that message must be ignored.

// client_info: ignored without a numeric "local_port".
struct ClientInfo {
  int64_t localPort = 0;
  std::string localHost;  // "localhost" unless a non-empty text was sent
};
std::optional<ClientInfo> decodeClientInfo(const boost::json::object& msg);

// p2p_info: never ignored.
struct P2PInfo {
  boost::json::array urls;  // as received; empty when missing or not a list
  std::string mode;         // "" when missing
  std::string publicUrl;    // "public_url", trimmed; "" when missing
};
std::optional<P2PInfo> decodeP2PInfo(const boost::json::object& msg);

// What a p2p_info asks the store to keep: the peer-to-peer text (JSON with
// exactly "mode" and "urls") and the tunnel's public URL. With a non-empty
// url list: that list, and the "url" text of its first element (or ""). Else,
// with a public URL: the legacy form, mode "upnp" and one {"type":"upnp",
// "url":...} entry. Else nullopt: nothing is stored.
struct P2PRecord {
  std::string p2pText;
  std::string publicUrl;
  bool legacy = false;
};
std::optional<P2PRecord> p2pRecord(const P2PInfo& info);

// tcp_register: never ignored. Elements that are not objects, or whose
// "local_port" is missing or truncates to 0, are left out.
struct ServiceRequest {
  int64_t localPort = 0;
  std::string name;  // "port-<local port>" unless a non-empty text was sent
};
struct TcpRegister {
  std::vector<ServiceRequest> services;
};
std::optional<TcpRegister> decodeTcpRegister(const boost::json::object& msg);

// http_port_register: ignored without a numeric "local_port".
struct HttpPortRegister {
  int64_t localPort = 0;
};
std::optional<HttpPortRegister> decodeHttpPortRegister(const boost::json::object& msg);

// subdomain_register: never ignored (an empty name is answered, not dropped).
struct SubdomainRegister {
  std::string subdomain;  // normalizeSubdomain'd; "" when missing
  int64_t localPort = 0;
  bool tcpDefault = false;
};
std::optional<SubdomainRegister> decodeSubdomainRegister(const boost::json::object& msg);

// connect_request: never ignored (a zero port is answered with an error).
struct ConnectRequest {
  std::string subdomain;   // normalizeSubdomain'd; "" when missing
  std::string tunnelCode;  // as sent
  int64_t port = 0;        // 0 when missing or not a number
  std::string reqSeq;      // "" when missing or not text
  // "early_b64": the stream's first bytes, base64, from a visitor that
  // agreed to send them with the request; "" when missing or not text.
  std::string earlyB64;
};
std::optional<ConnectRequest> decodeConnectRequest(const boost::json::object& msg);

// connect_close from a visitor: ignored unless "stream_id" is non-empty text.
struct ConnectClose {
  std::string streamId;
};
std::optional<ConnectClose> decodeConnectClose(const boost::json::object& msg);

// tcp_opened and tcp_close from a tunnel client: never ignored; "stream_id"
// defaults to "".
struct StreamMessage {
  std::string streamId;
};
std::optional<StreamMessage> decodeTcpOpened(const boost::json::object& msg);
std::optional<StreamMessage> decodeTcpClose(const boost::json::object& msg);
std::optional<StreamMessage> decodeTcpShutdown(const boost::json::object& msg);

// ws_data from a tunnel client: never ignored. "data" is decoded with the
// partial rule: bytes before a base64 fault are kept, the fault is ignored.
struct WsData {
  std::string streamId;  // "" when missing
  int64_t msgType = 0;   // 0 when missing
  std::string payload;
};
std::optional<WsData> decodeWsData(const boost::json::object& msg);

// ws_upgrade, as the client reads it: ignored without a "stream_id".
struct WsUpgrade {
  std::string streamId;
  std::string method;
  std::string url;  // "/" when missing or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;
  std::string routingMode;
};
std::optional<WsUpgrade> decodeWsUpgrade(const boost::json::object& msg);

// Replies to a relayed request. All are ignored without a text "id".
// response: status 200 and no headers unless sent; the body is the decoded
// "body", or what decoded of it before a base64 fault.
struct Response {
  std::string id;
  int64_t statusCode = 200;
  boost::json::object headers;  // empty when missing or not an object
  std::string body;
};
std::optional<Response> decodeResponse(const boost::json::object& msg);

struct ResponseStart {
  std::string id;
  int64_t statusCode = 200;
  boost::json::object headers;
};
std::optional<ResponseStart> decodeResponseStart(const boost::json::object& msg);

// response_chunk: `data` is empty when "chunk_b64" is missing, empty or not
// valid base64 as a whole; such a chunk is skipped by the relay.
struct ResponseChunk {
  std::string id;
  std::string data;
};
std::optional<ResponseChunk> decodeResponseChunk(const boost::json::object& msg);

struct ResponseEnd {
  std::string id;
};
std::optional<ResponseEnd> decodeResponseEnd(const boost::json::object& msg);

// ---------------------------------------------------------------------------
// Server messages, as the exact text written on the channel. All end with a
// line feed (they go through WriteJSON) except encodeWsData.

// Any value as WriteJSON writes it: the encoding and a line feed.
std::string encodeLine(const boost::json::value& v);

// {"client_ip","public_url","tunnel_code","type":"connected"}
std::string encodeConnected(std::string_view tunnelCode, std::string_view publicUrl,
                            std::string_view clientIp);
// {"type":"ping"}; used on both channels.
std::string encodePing();

// The request message of a relayed HTTP request. `headers` maps each
// forwarded header name to its first value (a repeated name keeps its first
// entry); they are written in sorted order. `body` is the raw request body,
// base64-encoded straight into the result, which is allocated exactly once.
std::string encodeRequest(std::string_view id, std::string_view method, std::string_view url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, std::string_view routingMode,
                          bool bodyStream = false);

// ws_upgrade: opens a public WebSocket stream; `headers` as for encodeRequest.
std::string encodeWsUpgrade(std::string_view streamId, std::string_view method,
                            std::string_view url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view host, std::string_view routingMode);

// ws_data: one WebSocket message of a stream, the payload base64-encoded in
// place. No line feed: it is written as a plain text message.
std::string encodeWsData(std::string_view streamId, int64_t msgType, std::string_view payload);

std::string encodeTcpOpen(std::string_view streamId, int64_t localPort);
std::string encodeTcpClose(std::string_view streamId);
std::string encodeTcpShutdown(std::string_view streamId);

// One entry of tcp_registered's "services".
struct TcpService {
  int64_t localPort = 0;
  int64_t publicPort = 0;
  std::string name;
  std::string routing;  // "range" or "subdomain"
};
inline constexpr std::string_view kRoutingRange = "range";
inline constexpr std::string_view kRoutingSubdomain = "subdomain";
// The service as the object kept per tunnel and reported by the admin API.
boost::json::object tcpServiceObject(const TcpService& service);
// "services" is null when the list is empty.
std::string encodeTcpRegistered(const std::vector<TcpService>& services,
                                std::string_view subdomainHost);

std::string encodeHttpPortRegistered(int64_t localPort, int64_t publicPort,
                                     std::string_view httpUrl);
// The failure form: only "error" (kNoAvailablePorts in practice).
std::string encodeHttpPortRegisterError(std::string_view error);

std::string encodeSubdomainRegistered(std::string_view subdomain, int64_t localPort,
                                      std::string_view subdomainUrl);
std::string encodeSubdomainError(std::string_view message);

// Visitor channel. "req_seq" and "message" are written only when non-empty.
std::string encodeConnectWelcome();
std::string encodeConnectReady(std::string_view streamId, int64_t port, std::string_view reqSeq);
// The same members as connect_ready; decodeConnectReady reads it too.
std::string encodeConnectPending(std::string_view streamId, int64_t port, std::string_view reqSeq);
// "stream_id" only when given (a stream that was not confirmed in time).
std::string encodeConnectError(std::string_view message, std::string_view reqSeq,
                               std::optional<std::string_view> streamId = std::nullopt);
std::string encodeConnectClose(std::string_view streamId, std::string_view message);

// ---------------------------------------------------------------------------
// Binary data frames: one byte L, L bytes of stream id, then the payload.

struct Frame {
  std::string_view streamId;
  std::string_view payload;
};
// Views into `bytes`; nullopt when shorter than 2 bytes or than 1 + L.
std::optional<Frame> parseFrame(std::string_view bytes);
// The length byte and the id, to send in front of a payload without copying
// it. `streamId` must not exceed 255 bytes (a longer one is cut to 255).
std::string frameHeader(std::string_view streamId);
// Header and payload in one buffer.
std::string buildFrame(std::string_view streamId, std::string_view payload);

// ---------------------------------------------------------------------------
// Identifiers.

// Stream id of a public TCP connection or WebSocket stream: 8 lower-case hex
// digits of a random 31-bit number.
std::string newStreamID();
// Stream id of a visitor stream: "v" and at least 7 lower-case hex digits of
// a random 31-bit number (so it never collides with newStreamID's).
std::string newVisitorStreamID();
// Request id: "<code>-<routeTag>-<hex of a random 63-bit number>", the hex
// without leading zeros; routeTag is "hp", "sd" or "" (path relay).
std::string newRequestID(std::string_view tunnelCode, std::string_view routeTag);

// ---------------------------------------------------------------------------
// The other end: what a tunnel client or a visitor program reads from the
// server and sends to it. Decoders follow the same rules as above (numbers
// truncated, wrong types count as missing) and return nullopt only for a
// message that has to be ignored.

// request: ignored without a text "id". Header values that are not text are
// left out; the rest keep the order they arrived in.
struct RelayedRequest {
  std::string id;
  std::string method;  // "GET" when missing or empty
  std::string url;     // "/" when missing or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded with the partial rule
  std::string routingMode;
  // The body follows in request_chunk messages (flow control only).
  bool bodyStream = false;
};
std::optional<RelayedRequest> decodeRequest(const boost::json::object& msg);

// connected: never ignored; missing members are "".
struct Connected {
  std::string tunnelCode;
  std::string publicUrl;
  std::string clientIp;
};
std::optional<Connected> decodeConnected(const boost::json::object& msg);

// tcp_open: ignored without a non-empty "stream_id" or a port in 1..65535.
struct TcpOpen {
  std::string streamId;
  int64_t localPort = 0;
};
std::optional<TcpOpen> decodeTcpOpen(const boost::json::object& msg);

// tcp_registered: never ignored; "services" null or missing is an empty
// list, and entries without a numeric "public_port" are left out.
struct TcpRegistered {
  std::vector<TcpService> services;
  std::string subdomainHost;
};
std::optional<TcpRegistered> decodeTcpRegistered(const boost::json::object& msg);

// http_port_registered: never ignored; `error` set on the failure form.
struct HttpPortRegistered {
  int64_t localPort = 0;
  int64_t publicPort = 0;
  std::string httpUrl;
  std::string error;
};
std::optional<HttpPortRegistered> decodeHttpPortRegistered(const boost::json::object& msg);

// subdomain_registered and subdomain_error: never ignored.
struct SubdomainRegistered {
  std::string subdomain;
  int64_t localPort = 0;
  std::string subdomainUrl;
};
std::optional<SubdomainRegistered> decodeSubdomainRegistered(const boost::json::object& msg);
// The "message" of a subdomain_error ("" when missing).
std::string decodeSubdomainError(const boost::json::object& msg);

// connect_ready: ignored without a non-empty "stream_id".
struct ConnectReady {
  std::string streamId;
  int64_t port = 0;
  std::string reqSeq;
};
std::optional<ConnectReady> decodeConnectReady(const boost::json::object& msg);

// connect_error: never ignored; missing members are "".
struct ConnectError {
  std::string message;
  std::string reqSeq;
  std::string streamId;
};
std::optional<ConnectError> decodeConnectError(const boost::json::object& msg);

// Messages of a tunnel client, each ending with a line feed.
std::string encodePong();
std::string encodeClientInfo(int64_t localPort, std::string_view localHost);
std::string encodeTcpRegister(const std::vector<ServiceRequest>& services);
std::string encodeHttpPortRegister(int64_t localPort);
// "tcp_default" is written only when true.
std::string encodeSubdomainRegister(std::string_view subdomain, int64_t localPort, bool tcpDefault);
std::string encodeTcpOpened(std::string_view streamId);
// A whole answer; `headers` as for encodeRequest, `body` raw (base64-encoded
// straight into the result).
std::string encodeResponse(std::string_view id, int64_t statusCode,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body);
std::string encodeResponseStart(std::string_view id, int64_t statusCode,
                                const std::vector<std::pair<std::string, std::string>>& headers);
std::string encodeResponseChunk(std::string_view id, std::string_view data);
std::string encodeResponseEnd(std::string_view id);

// A visitor's stream request; exactly one of `subdomain` and `tunnelCode` is
// normally given, and an empty one is left out, as are an empty `reqSeq`
// and empty `early` bytes (only for a server that agreed to them). A
// visitor closes a stream with encodeConnectClose(streamId, "").
std::string encodeConnectRequest(std::string_view subdomain, std::string_view tunnelCode,
                                 int64_t port, std::string_view reqSeq, std::string_view early = {});

}  // namespace tunnel::wire
