#include "tcp/sni_peek.h"

#include <fmt/format.h>

#include "core/deadline.h"

namespace tunnel {

awaitable<Result<PeekResult>> peekSNI(tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string peeked;
  // One deadline for the whole peek, however the hello is split: a client
  // that trickles bytes gets no more time than one that sends nothing.
  Deadline deadline(socket.get_executor(), limit, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  size_t wanted = clientHelloBytesWanted(peeked);
  while (wanted > 0) {
    const size_t before = peeked.size();
    peeked.resize(wanted);
    auto [ec, n] = co_await socket.async_read_some(
        net::buffer(peeked.data() + before, wanted - before), as_tuple_awaitable);
    peeked.resize(before + n);
    if (ec) {
      if (!peeked.empty()) break;  // route on what came
      std::string cause = deadline.expired() ? std::string("i/o timeout") : ec.message();
      co_return Result<PeekResult>::Error(fmt::format("peek read failed: {}", cause));
    }
    wanted = clientHelloBytesWanted(peeked);
  }
  deadline.disarm();
  // Whatever else has already arrived goes along too: it would be read
  // next anyway, and this costs no wait.
  boost::system::error_code ec;
  if (size_t more = socket.available(ec); !ec && more > 0) {
    const size_t before = peeked.size();
    peeked.resize(before + std::min<size_t>(more, kMaxHelloRecord));
    size_t n = socket.read_some(net::buffer(peeked.data() + before, peeked.size() - before), ec);
    peeked.resize(before + (ec ? 0 : n));
  }
  co_return inspectPeeked(std::move(peeked));
}

}  // namespace tunnel
