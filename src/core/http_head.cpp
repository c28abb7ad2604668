/*
 * Builds the start line, fields and closing blank line of an HTTP message in one string. Both
 * wireHead overloads add up the length, reserve it once and append the parts in wire order;
 * sending the body is left to the caller.
 */
#include "core/http_head.h"

namespace tunnel {
namespace {

// The version is ten times the major number plus the minor one: 11 becomes HTTP/1.1.
void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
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
  // 2 is the blank line; the 4 per field covers colon, space and line end.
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

std::string wireHead(const http::response_header<>& head) {
  const unsigned status = head.result_int();
  const auto reason = head.reason();
  std::string out;
  out.reserve(reason.size() + 15 + fieldsSize(head));
  appendVersion(out, head.version());
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  appendFields(out, head);
  return out;
}

}  // namespace tunnel
