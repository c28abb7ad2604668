#include "admin/event_stream.h"

#include <chrono>
#include <mutex>

#include "admin/auth.h"
#include "admin/events.h"
#include "admin/replies.h"
#include "core/ready_event.h"
#include "core/spawn.h"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Proxies and browsers drop connections that stay silent for a minute or so.
constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
constexpr std::string_view kConnectedEvent = "event: connected\ndata: {\"status\":\"ok\"}\n\n";
constexpr std::string_view kKeepAlive = ":keepalive\n\n";

http::response<http::empty_body> streamHeader(unsigned version) {
  http::response<http::empty_body> header{http::status::ok, version};
  header.set(http::field::content_type, "text/event-stream");
  header.set(http::field::cache_control, "no-cache");
  header.set(http::field::connection, "keep-alive");
  header.set("X-Accel-Buffering", "no");
  return header;
}

// Ends the console's queue as soon as its connection ends, which wakes the
// delivery loop: otherwise a console that has gone would hold its loop (and
// a graceful stop) until the next keep-alive write fails.
awaitable<void> closeWhenPeerEnds(HttpContext& ctx, std::shared_ptr<SseClient> client,
                                  std::shared_ptr<ReadyEvent> watching) {
  co_await ctx.watchPeerEnd();
  client->close();
  watching->release();
}

}  // namespace

awaitable<void> eventsHandler(Server& server, HttpContext& ctx) {
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  bool open = co_await ctx.startStream(streamHeader(ctx.req().version()));
  if (open) open = co_await ctx.writeChunk(kConnectedEvent);
  if (!open) co_return;

  auto client = std::make_shared<SseClient>();
  {
    std::unique_lock lock(server.mu);
    server.sseClients.insert(client);
  }

  auto watching = std::make_shared<ReadyEvent>();
  spawnGuarded(ctx.executor(), closeWhenPeerEnds(ctx, client, watching), server.log, "event stream watch");
  auto nextKeepAlive = Clock::now() + kKeepAliveInterval;
  for (;;) {
    std::string text;
    auto got = co_await client->receive(text, nextKeepAlive - Clock::now());
    if (got == QueueStatus::kClosed) break;
    if (got == QueueStatus::kTimeout) {
      nextKeepAlive += kKeepAliveInterval;
      text = kKeepAlive;
    }
    bool written = co_await ctx.writeChunk(text);
    if (!written) break;
  }
  // The watch reads through `ctx`: it must be over before the handler is.
  ctx.stopWatching();
  co_await watching->wait(std::chrono::seconds(10));

  {
    std::unique_lock lock(server.mu);
    server.sseClients.erase(client);
  }
}

}  // namespace tunnel
