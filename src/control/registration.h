// What a connected tunnel client reports about itself and asks for: its
// default local target, its direct addresses, and its services. Each
// handler runs on the session's read loop and finishes, reply included,
// before the next message is read.
#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "core/server.h"

namespace tunnel {

class TunnelConn;

// client_info: stores the local target and shows it in the live record.
awaitable<void> handleClientInfo(Server& server, const std::string& code,
                                 const boost::json::object& msg);
// p2p_info: stores the addresses at which the client can be reached directly.
awaitable<void> handleP2PInfo(Server& server, TunnelConn& conn,
                              const boost::json::object& msg);
// tcp_register: gives every service a public port (the one stored for its
// local port when still free), opens its listener, and answers with
// tcp_registered.
awaitable<void> handleTcpRegister(Server& server, TunnelConn& conn, const boost::json::object& msg);
// http_port_register: gives the tunnel its own public HTTP port (the stored
// one when still free), opens its server, and answers with
// http_port_registered.
awaitable<void> handleHttpPortRegister(Server& server, TunnelConn& conn, const boost::json::object& msg);
// subdomain_register: routes a host name under the subdomain base to the
// tunnel, taking the name over from an offline owner, and answers with
// subdomain_registered or subdomain_error.
awaitable<void> handleSubdomainRegister(Server& server, TunnelConn& conn, const boost::json::object& msg);

}  // namespace tunnel
