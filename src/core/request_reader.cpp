/*
 * Decides which refusal, if any, a failed read or a parsed head earns; it does no I/O itself.
 * After a good head, readRequest gets the limit from bodyLimitFor and gives it to checkRequestHead
 * before it reads the body. The two checks use nullopt differently: from refusalForReadError it
 * means the caller is gone, from checkRequestHead it means reading may go on.
 */
#include "core/request_reader.h"

#include <fmt/format.h>

namespace tunnel {
namespace {

RequestRefusal badRequest(std::string message) {
  return {http::status::bad_request, "Bad Request", std::move(message)};
}

RequestRefusal tooLarge(uint64_t bodyLimit) {
  return {http::status::payload_too_large, "Payload Too Large",
          fmt::format("request body is larger than {} bytes", bodyLimit)};
}

// Beast reports a well-formed request line of another HTTP version like a
// malformed one; such a caller deserves 505, not 400.
bool otherVersionLine(std::string_view pending) {
  // Without a line feed the request line is incomplete and its version cannot be judged.
  auto end = pending.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = pending.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto space = line.rfind(' ');
  // When the first and last space are the same one, the line has no third part to hold a version.
  if (space == std::string_view::npos || line.find(' ') == space) return false;
  std::string_view version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "GET / HTTP/2.0" yields "HTTP/2.0": eight characters, digits 2 and 0, so true. "HTTP/1.1"
  // gives false, since the fault then lies elsewhere in the line.
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && !(version[5] == '1' && (version[7] == '0' || version[7] == '1'));
}

RequestRefusal versionNotSupported() {
  return {http::status::http_version_not_supported, "HTTP Version Not Supported",
          "only HTTP/1.0 and HTTP/1.1 are supported"};
}

}  // namespace

uint64_t bodyLimitFor(const HttpLimits& limits, const Request& head) {
  return limits.bodyBytes ? limits.bodyBytes(head) : HttpLimits::kDefaultBodyBytes;
}

std::optional<RequestRefusal> refusalForReadError(const boost::system::error_code& ec,
                                                  const HttpLimits& limits, uint64_t bodyLimit,
                                                  std::string_view pending) {
  // The numeric value means an http::error only within Beast's HTTP category; a socket error with
  // the same number would be misread by the switch.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
      return std::nullopt;
    case http::error::header_limit:
    // readParsedSome reports this when the buffer has no room left.
    case http::error::buffer_overflow:
      return RequestRefusal{http::status::request_header_fields_too_large, "Request Header Fields Too Large",
                            fmt::format("request header is larger than {} bytes", limits.headerBytes)};
    case http::error::body_limit:
      // readRequest passes 0 while reading the head, with the parser's limit switched off; the
      // real limit comes with the body read.
      return tooLarge(bodyLimit);
    case http::error::bad_version:
      if (otherVersionLine(pending)) return versionNotSupported();
      return badRequest("malformed request: " + ec.message());
    case http::error::bad_content_length:
    case http::error::multiple_content_length:
    case http::error::bad_transfer_encoding:
      return badRequest("malformed request: ambiguous or invalid message length");
    default:
      return badRequest("malformed request: " + ec.message());
  }
}

std::optional<RequestRefusal> checkRequestHead(const RequestParser& parser, uint64_t bodyLimit) {
  const auto& head = parser.get();
  // Beast packs the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (head.version() != 10 && head.version() != 11) return versionNotSupported();
  // A request body framed by anything but chunked has no knowable end: the
  // bytes would be read as the next request.
  if (head.count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
    return badRequest("malformed request: unsupported transfer coding");
  }
  // A length equal to the limit passes. A chunked body declares none, so it is held to the limit
  // readRequest sets on the parser afterwards.
  if (auto declared = parser.content_length(); declared && *declared > bodyLimit) return tooLarge(bodyLimit);
  return std::nullopt;
}

}  // namespace tunnel
