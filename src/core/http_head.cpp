/*
 * Turns parsed request and response heads into the text sent on the wire, and sets the framing of
 * whole answers. Both wireHead overloads size the string first, then append the start line and the
 * fields. frameWholeAnswer changes the fields themselves, so it has to run before wireHead is
 * called on the same answer.
 */
#include "core/http_head.h"

namespace tunnel {
namespace {

// The version is major times ten plus minor, so 11 gives "HTTP/1.1".
void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void appendStatusLine(std::string& out, unsigned status, unsigned version, std::string_view reason) {
  appendVersion(out, version);
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
}

void appendFields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

size_t fieldsSize(const http::fields& fields) {
  // Two bytes for the closing blank line; each field adds four, for ": " and the line end.
  size_t n = 2;
  for (const auto& field : fields) n += field.name_string().size() + field.value().size() + 4;
  return n;
}

}  // namespace

std::string wireHead(const http::request_header<>& head) {
  const auto method = head.method_string();
  const auto target = head.target();
  std::string out;
  // 12 is two spaces, eight bytes of version and the line end.
  out.reserve(method.size() + target.size() + 12 + fieldsSize(head));
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  appendVersion(out, head.version());
  out += "\r\n";
  appendFields(out, head);
  return out;
}

void appendStatusLine(std::string& out, unsigned status, unsigned version) {
  appendStatusLine(out, status, version, http::obsolete_reason(static_cast<http::status>(status)));
}

std::string wireHead(const http::response_header<>& head) {
  const auto reason = head.reason();
  std::string out;
  // 15 is eight bytes of version, two spaces, three status digits and the line end.
  out.reserve(reason.size() + 15 + fieldsSize(head));
  appendStatusLine(out, head.result_int(), head.version(), reason);
  appendFields(out, head);
  return out;
}

bool answerHasNoBody(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

bool keepsStatedLength(unsigned status, bool toHead, bool bodyEmpty, bool lengthStated) {
  // 304 is let through: answering HEAD, it keeps a stated length.
  return toHead && bodyEmpty && lengthStated && status / 100 != 1 && status != 204;
}

void frameWholeAnswer(Response& res, unsigned version, bool keepAlive, bool toHead) {
  // Set before keep_alive, which picks the Connection field by version.
  res.version(version);
  res.keep_alive(keepAlive);
  // A body handed to us for such an answer (a tunnel client may send
  // anything) is left out rather than refused by Beast.
  const unsigned status = res.result_int();
  if (answerHasNoBody(status)) res.body().clear();
  if (!keepsStatedLength(status, toHead, res.body().empty(), res.has_content_length())) res.prepare_payload();
}

}  // namespace tunnel
