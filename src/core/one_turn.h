// Waiting one turn of the event loop for something that may already be on
// its way. The tunnel's reader hands on the messages of one read a loop turn
// apart, so a message not yet here may be a turn away: one turn's wait (a
// post, far cheaper than a write to a caller and the wake-up it causes)
// finds it when it came in the same read.
#pragma once

#include <boost/asio/post.hpp>

#include "core/net.h"

namespace tunnel {

// Whether `ready()` holds now or after one turn of the loop.
template <class Ready>
awaitable<bool> nowOrAfterOneTurn(Ready ready) {
  if (ready()) co_return true;
  co_await net::post(co_await net::this_coro::executor, use_awaitable);
  co_return ready();
}

}  // namespace tunnel
