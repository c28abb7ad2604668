// A blocking WebSocket client and HTTP helpers for in-process tests. Beast's
// client templates are compiled once, in ws_test_client.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tunnel::testing {

class WsTestClient {
public:
  struct Impl;
  // Connects to ws://127.0.0.1:port + target; throws on failure.
  WsTestClient(uint16_t port, const std::string& target);
  ~WsTestClient();

  // Reads one message (text or binary). Returns false with `error` set when
  // the connection ended; `error` is "closed: CODE" for a close frame.
  bool read(std::string& out, std::string& error);
  void writeText(const std::string& text);

private:
  std::unique_ptr<Impl> impl_;
};

struct HttpResult {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  bool chunked = false;
  // False when the connection ended before the response did; `body` then
  // holds what arrived.
  bool complete = false;
};

// One GET on a fresh connection, reading the whole response.
HttpResult httpGet(uint16_t port, const std::string& target);

}  // namespace tunnel::testing
