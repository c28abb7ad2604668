// The local app's answer as moleway needs it: the status, the header fields
// in the order they came, and the body written into a buffer the caller
// lends (as with http::buffer_body). The fields are kept as spans of one
// text instead of Beast's field container, which took an allocation and a
// tree insert per header, and a tree search per lookup, on every answer
// relayed; moleway only passes the fields on and looks up two of them.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"

namespace tunnel::client {

class AnswerParser : public http::basic_parser<false> {
public:
  // Where the body goes: `data` and `size` are the room left, moved on as
  // bytes arrive; with no room the parser stops with need_buffer.
  struct BodyRoom {
    char* data = nullptr;
    size_t size = 0;
  };

  struct Field {
    std::string_view name;  // as the app wrote it
    std::string_view value;
  };

  unsigned status() const { return status_; }
  BodyRoom& body() { return room_; }

  // Valid until the parser is destroyed.
  const std::vector<Field>& fields() const { return fields_; }
  // The first field of that name, in any case; empty when there is none.
  std::string_view value(std::string_view name) const;

private:
  using string_view = beast::string_view;
  using error_code = beast::error_code;

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status_ = static_cast<unsigned>(code); }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec);

  struct Span {
    uint32_t nameAt, nameLength, valueAt, valueLength;
  };
  unsigned status_ = 0;
  BodyRoom room_;
  // Every name and value, back to back; the spans say where each lies.
  // Views into it are made once the head is complete, when it no longer
  // grows (trailer fields of a chunked answer are not kept).
  std::string text_;
  std::vector<Span> spans_;
  std::vector<Field> fields_;
};

}  // namespace tunnel::client
