// Runs blocking work (SQLite, password hashing, child processes) on a worker
// pool and resumes the awaiting coroutine on its own executor, so network
// threads never block.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>

#include "core/net.h"

namespace tunnel {

template <class F>
auto offload(net::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await net::this_coro::executor;
  auto initiate = [&pool, ex](auto handler, F work) mutable {
    net::post(pool, [handler = std::move(handler), work = std::move(work), ex]() mutable {
      R result = work();
      net::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(use_awaitable), void(R)>(initiate, use_awaitable,
                                                                         std::move(fn));
}

}  // namespace tunnel
