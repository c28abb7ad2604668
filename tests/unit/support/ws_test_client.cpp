/*
 * Lets a test talk to a server in the same process with plain blocking calls. A WsTestClient owns
 * its own io_context and stays connected between reads and writes, while httpGet opens and drops a
 * connection for each request.
 */
#include "support/ws_test_client.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/net.h"

namespace tunnel::testing {

namespace websocket = beast::websocket;

struct WsTestClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
};

WsTestClient::WsTestClient(uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  impl_->ws.handshake("127.0.0.1", target);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
WsTestClient::~WsTestClient() = default;

bool WsTestClient::read(std::string& out, std::string& error) {
  // Beast appends to the buffer, so without this a message would arrive with the previous one in
  // front.
  impl_->buffer.clear();
  boost::system::error_code ec;
  impl_->ws.read(impl_->buffer, ec);
  if (ec) {
    error = ec == websocket::error::closed ? "closed: " + std::to_string(impl_->ws.reason().code)
                                           : ec.message();
    return false;
  }
  out = beast::buffers_to_string(impl_->buffer.data());
  return true;
}

void WsTestClient::writeText(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text));
}

HttpResult httpGet(uint16_t port, const std::string& target) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(s, buffer, parser, ec);
  // Without a header there is no status to report, so this throws. A later error still returns the
  // partial body, with `complete` false.
  if (!parser.is_header_done()) throw boost::system::system_error(ec);
  auto& res = parser.get();
  return HttpResult{res.result_int(), std::string(res[http::field::content_type]), res.body(), res.chunked(),
                    !ec && parser.is_done()};
}

}  // namespace tunnel::testing
