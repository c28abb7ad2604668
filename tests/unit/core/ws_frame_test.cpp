// Frames built by hand must read back through the WebSocket library exactly
// as its own writes would: a client's masked, a server's plain, at every
// boundary of the length encoding, with the payload given in two parts.
#include "core/ws_frame.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace tunnel {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// A handshaken pair of library streams over loopback. A bad frame can leave
// the library waiting for a closing handshake that never comes; after 20 s
// both sockets are shut down, which fails whatever waits.
struct WsPair {
  net::io_context ioc;
  websocket::stream<tcp::socket> client{ioc};
  websocket::stream<tcp::socket> server{ioc};
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog;

  ~WsPair() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
  }

  WsPair() {
    watchdog = std::thread([this] {
      std::unique_lock lock(mu);
      if (done.wait_for(lock, std::chrono::seconds(20), [this] { return finished; })) return;
      ::shutdown(client.next_layer().native_handle(), SHUT_RDWR);
      ::shutdown(server.next_layer().native_handle(), SHUT_RDWR);
    });
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::thread accepting([&] {
      acceptor.accept(server.next_layer());
      server.accept();
    });
    client.next_layer().connect(acceptor.local_endpoint());
    client.handshake("127.0.0.1", "/");
    accepting.join();
    client.read_message_max(1 << 20);
    server.read_message_max(1 << 20);
  }
};

std::string payloadOf(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 58);
  return s;
}

TEST(WsFrame, HandBuiltFramesReadBackWholeAtEveryLengthBoundary) {
  WsPair pair;
  MaskKeys keys;
  const size_t sizes[] = {0, 1, 7, 8, 9, 125, 126, 127, 65535, 65536, 70001};
  for (bool masked : {true, false}) {
    for (size_t size : sizes) {
      for (bool binary : {true, false}) {
        const std::string payload = payloadOf(size);
        // Split off-word so masking has to carry its phase from head to tail.
        const size_t cut = size / 3 + (size % 5);
        const std::string_view head = std::string_view(payload).substr(0, std::min(cut, size));
        const std::string_view tail = std::string_view(payload).substr(head.size());
        std::string frame;
        const auto key = keys.next();
        appendWsFrame(frame, binary, head, tail, masked ? &key : nullptr);
        // A client's frame goes to the server end, which refuses unmasked
        // ones; a server's to the client end, which refuses masked ones.
        auto& writer = masked ? pair.client : pair.server;
        auto& reader = masked ? pair.server : pair.client;
        net::write(writer.next_layer(), net::buffer(frame));
        boost::beast::flat_buffer got;
        boost::system::error_code ec;
        reader.read(got, ec);
        ASSERT_FALSE(ec) << "masked " << masked << " size " << size << ": " << ec.message();
        // A wrong frame leaves the connection unusable: stop at the first.
        ASSERT_EQ(reader.got_binary(), binary) << "size " << size;
        ASSERT_EQ(boost::beast::buffers_to_string(got.data()), payload) << "masked " << masked << " size " << size;
      }
    }
  }
}

// A large client frame is masked in two parts where they lie, the tail
// after the head: the tail's masking starts at the head's phase of the key.
TEST(WsFrame, PayloadMaskedInPartsWhereItLiesReadsBackWhole) {
  WsPair pair;
  MaskKeys keys;
  const size_t sizes[] = {1, 63, 64, 65, 127, 200, 4096 + 13, 262144 + 7};
  for (size_t size : sizes) {
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size / 2}) {
      if (cut > size) continue;
      const std::string payload = payloadOf(size);
      std::string head = payload.substr(0, cut);
      std::string tail = payload.substr(cut);
      std::string frame;
      const auto key = keys.next();
      appendWsFrameHead(frame, true, size, &key);
      maskPayload(head.data(), head.size(), key);
      maskPayload(tail.data(), tail.size(), key, head.size());
      frame += head;
      frame += tail;
      net::write(pair.client.next_layer(), net::buffer(frame));
      boost::beast::flat_buffer got;
      boost::system::error_code ec;
      pair.server.read(got, ec);
      ASSERT_FALSE(ec) << "size " << size << " cut " << cut << ": " << ec.message();
      ASSERT_EQ(boost::beast::buffers_to_string(got.data()), payload) << "size " << size << " cut " << cut;
    }
  }
}

TEST(WsFrame, MaskKeysDoNotRepeatAcrossRefills) {
  MaskKeys keys;
  std::set<uint32_t> seen;
  // Several pools' worth: a refill that failed to fetch would repeat keys.
  for (int i = 0; i < 4000; ++i) {
    const auto k = keys.next();
    seen.insert(uint32_t{k[0]} | uint32_t{k[1]} << 8 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 24);
  }
  // 4,000 random 32-bit keys collide with a chance of about 0.2 %.
  EXPECT_GE(seen.size(), 3995u);
}

}  // namespace
}  // namespace tunnel
