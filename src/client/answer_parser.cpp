#include "client/answer_parser.h"

#include <algorithm>

#include "util/ascii.h"

namespace tunnel::client {

void AnswerParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  if (is_header_done()) return;  // a trailer: the answer's head went out already
  // The parser bounds the head (header_limit), so offsets fit.
  // Room for a usual head at once, instead of growing through five sizes.
  if (text_.empty()) {
    text_.reserve(1024);
    spans_.reserve(16);
  }
  const auto at = static_cast<uint32_t>(text_.size());
  text_.append(name.data(), name.size());
  text_.append(value.data(), value.size());
  spans_.push_back(Span{at, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(at + name.size()),
                        static_cast<uint32_t>(value.size())});
}

void AnswerParser::on_header_impl(error_code&) {
  fields_.reserve(spans_.size());
  const std::string_view text(text_);
  for (const Span& s : spans_)
    fields_.push_back(Field{text.substr(s.nameAt, s.nameLength), text.substr(s.valueAt, s.valueLength)});
}

std::string_view AnswerParser::value(std::string_view name) const {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return asciiIEquals(f.name, name); });
  return it == fields_.end() ? std::string_view{} : it->value;
}

std::size_t AnswerParser::take(string_view body, error_code& ec) {
  if (room_.data == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(room_.size, body.size());
  std::copy_n(body.data(), n, room_.data);
  room_.data += n;
  room_.size -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace tunnel::client
