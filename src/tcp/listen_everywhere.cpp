#include "tcp/listen_everywhere.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cctype>

namespace tunnel {

Status listenEverywhere(tcp::acceptor& acceptor, int64_t port, bool withIPv6) {
  // A number outside the port space would wrap to another port, 0 to one
  // the system picks: neither is the port a tunnel is told it has.
  if (port < 1 || port > 65535) {
    return Status::Error(fmt::format("listen tcp: address {}: invalid port", port));
  }
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::string cause = ec.message();
    if (!cause.empty())
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return Status::Error(fmt::format("listen tcp 0.0.0.0:{}: {}: {}", port, op, cause));
  };
  tcp::endpoint ep(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  if (withIPv6) {
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (!withIPv6 || ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec = {};
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // Accepted connections take TCP_NODELAY from the listener: one system
  // call here instead of one per connection.
  if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace tunnel
