#include "client/stream_pump.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "client/console.h"
#include "client/guarded_spawn.h"
#include "core/buffer_shelf.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"

namespace tunnel::client {
namespace {

// Kept for the next busy streams while others are quiet.
using ReadBufferShelf = BufferShelf<StreamPump::kReadBufferBytes, 4>;
// What an idle stream reads into while it waits for its next bytes, kept in
// its own task: an answer of an exchange usually fits, and a read that fills
// it goes on into a read buffer.
constexpr size_t kIdleReadBytes = 512;

}  // namespace

std::optional<FlowWindows> flowWindowsOf(const WsClient& ws) {
  if (!ws.flowWindow()) return std::nullopt;
  return FlowWindows{*ws.flowWindow(), ws.receiveWindow()};
}

StreamPump::StreamPump(std::unique_ptr<LocalEnd> local, std::shared_ptr<WsClient> ws,
                       std::string streamId, std::string endMessage,
                       std::function<void(StreamPump&)> onDone, std::optional<FlowWindows> flow,
                       std::string shutdownMessage)
    : local_(std::move(local)),
      ws_(std::move(ws)),
      streamId_(std::move(streamId)),
      header_(wire::frameHeader(streamId_)),
      endMessage_(std::move(endMessage)),
      shutdownMessage_(std::move(shutdownMessage)),
      onDone_(std::move(onDone)),
      flow_(flow),
      outbox_(std::make_unique<StreamOutbox>(queueBytes(flow))) {
  if (flow_) {
    credit_ = std::make_unique<CreditGate>(flow_->send);
    returns_.emplace(flow_->receive);
  }
}

StreamPump::~StreamPump() = default;

void StreamPump::start() {
  net::dispatch(local_->executor(), [self = shared_from_this()] {
    self->running_ = 2;
    spawnGuarded(self->local_->executor(), self->contained(true), "A stream");
    spawnGuarded(self->local_->executor(), self->contained(false), "A stream");
  });
}

awaitable<bool> StreamPump::deliver(std::string_view bytes) {
  if (flow_) {
    bytes.remove_prefix(writeDirect(bytes));
    if (bytes.empty()) co_return true;
    // Never waits: the reader serves every stream of the connection.
    const auto pushed = outbox_->tryPush(bytes);
    if (pushed == StreamOutbox::Push::kFull) giveUp("sent beyond its window");
    co_return pushed == StreamOutbox::Push::kQueued;
  }
  const auto pushed = co_await outbox_->push(bytes, kStallLimit);
  if (pushed == StreamOutbox::Push::kStalled)
    giveUp(fmt::format("stalled for {}s (its local end took nothing)",
                       std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()));
  co_return pushed == StreamOutbox::Push::kQueued;
}

// A local end that keeps up takes most pieces as they come. Written here,
// such a piece costs one system call instead of a copy into the queue, a
// wake-up of the writer and its write (a bulk stream through a range port,
// side by side: 4 to 8 % less moleway CPU per GB; small exchanges gain
// nothing measurable). Only in a program whose context runs on one
// thread: the reader and the writer then never run at once, whatever their
// executors. The order holds, since nothing is queued or being written.
size_t StreamPump::writeDirect(std::string_view bytes) {
  if (!gContextOnOneThread.load(std::memory_order_relaxed) || !writerWaiting_ || !outbox_->idle())
    return 0;
  // A grant these bytes make due goes out with them, without waiting (the
  // reader must not wait on the connection it reads); where the connection
  // cannot take it now, they go the writer's way.
  const bool grantDue = returns_ && returns_->dueAfter(bytes.size());
  if (grantDue && !ws_->canQueueNow(wire::encodeWindowUpdate(streamId_, UINT64_MAX).size())) return 0;
  const size_t n = local_->writeNow(bytes);
  if (n == 0) return 0;
  if (returns_) {
    if (const uint64_t grant = returns_->written(n)) ws_->queueNow(false, wire::encodeWindowUpdate(streamId_, grant));
  }
  return n;
}

void StreamPump::preload(std::string_view bytes) {
  // Fits: the caller held no more than the capacity of an empty outbox.
  if (outbox_->tryPush(bytes) != StreamOutbox::Push::kQueued) giveUp("sent more than it may before it was open");
}

void StreamPump::grant(uint64_t bytes) {
  if (credit_) credit_->grant(bytes);
}

void StreamPump::finish() {
  remoteEnded_ = true;
  outbox_->end(false);
  // The server forgets the stream on its close: what we would still send
  // is dropped, and no credit comes back for it.
  if (credit_) credit_->close();
  // A writer that already shut the local end's writing side will not close
  // it: the reader is stopped here.
  if (remoteShutdown_) {
    net::dispatch(local_->executor(), [self = shared_from_this()] {
      if (self->inEnded_) self->closeLocal();
    });
  }
}

void StreamPump::finishIncoming() {
  if (shutdownMessage_.empty()) return;  // not agreed: no such message in this protocol
  remoteShutdown_ = true;
  outbox_->end(false);
}

void StreamPump::abort() {
  remoteEnded_ = true;
  outbox_->end(true);
  if (credit_) credit_->close();
  net::dispatch(local_->executor(), [self = shared_from_this()] { self->closeLocal(); });
}

void StreamPump::giveUp(std::string_view why) {
  say("Stream {} {}, ending it", shown(streamId_, 64), why);
  outbox_->end(true);
  if (credit_) credit_->close();
  net::dispatch(local_->executor(), [self = shared_from_this()] { self->closeLocal(); });
  if (remoteEnded_.exchange(true)) return;
  auto tell = [](std::shared_ptr<WsClient> ws, std::string text) -> awaitable<void> {
    co_await ws->write(false, text);
  };
  spawnGuarded(ws_->executor(), tell(ws_, endMessage_), "Ending a stream");
}

awaitable<void> StreamPump::contained(bool outward) {
  auto self = shared_from_this();
  std::string failure;
  try {
    if (outward) {
      co_await pumpOut();
    } else {
      co_await pumpIn();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  // Ends the stream both ways, as a direction that stopped would, so that
  // neither end waits for it.
  say("Stream {} ended on an unexpected error: {}", shown(streamId_, 64), failure);
  outbox_->end(true);
  closeLocal();
  if (!remoteEnded_.exchange(true)) co_await ws_->write(false, endMessage_);
  directionDone();
}

awaitable<void> StreamPump::pumpOut() {
  auto self = shared_from_this();
  // Held only while data flows: a read that empties the local end gives it
  // back, and the stream then waits for data without one. A thousand idle
  // connections then cost sockets, not a quarter megabyte each.
  std::unique_ptr<char[]> buffer;
  char idleRead[kIdleReadBytes];
  bool localEnded = false;  // the loop ended on the local end's end, not on a failure
  for (;;) {
    // Under flow control a read takes no more than the server still
    // accepts; with no credit left the local end is not read at all (and a
    // stream waiting for credit holds no buffer).
    size_t room = kReadBufferBytes;
    if (credit_) {
      if (buffer && credit_->exhausted()) ReadBufferShelf::shared().give(std::move(buffer));
      room = co_await credit_->acquire(kReadBufferBytes);
      if (room == 0) break;
    }
    const char* data = nullptr;
    size_t n = 0;
    boost::system::error_code ec;
    if (!buffer) {
      // Waiting for readability instead would re-arm the socket with a
      // system call every time the stream goes quiet; this read is armed
      // by the last one's end and takes the bytes it wakes for.
      const size_t want = std::min(room, sizeof idleRead);
      std::tie(ec, n) = co_await local_->readSome(net::buffer(idleRead, want));
      data = idleRead;
      if (!ec && n == want && want < room) {
        // Filled: more is likely there already.
        buffer = ReadBufferShelf::shared().take();
        std::memcpy(buffer.get(), idleRead, n);
        n += local_->takeArrived(buffer.get() + n, room - n);
        data = buffer.get();
      }
    } else {
      std::tie(ec, n) = co_await local_->readSome(net::buffer(buffer.get(), room));
      data = buffer.get();
    }
    if (credit_ && n < room) credit_->refund(room - n);
    if (ec || n == 0) {
      localEnded = ec == net::error::eof || (!ec && n == 0);
      break;
    }
    // Awaiting the write is the back-pressure: the next read waits until
    // the server has taken this frame.
    // The read buffer is ours until the next read: the frame is masked in it.
    boost::system::error_code wec;
    if (data == buffer.get()) {
      wec = co_await ws_->writeOverwriting(true, header_, std::span(buffer.get(), n));
    } else {
      wec = co_await ws_->write(true, header_, std::string_view(data, n));
    }
    if (wec) {
      remoteEnded_ = true;  // nobody is left to tell
      break;
    }
    // If the local end also ended, the end should go with the data (one
    // message batch, and the far side can close its connection with the
    // last bytes). After a small read into the idle room the next read
    // follows at once and finds the end in time, so only two cases look:
    // - a read that drained the local end into a held buffer, which goes
    //   back unless more is already there;
    // - a read that took the last of the credit, however much it read: the
    //   next one waits for the server's grant first, which may come late or,
    //   while the caller reads nothing, not at all.
    // (A look after every answer of a kept-alive service was a system call
    // each, for an end that seldom comes.)
    const bool heldAndDrained = buffer && n < room;
    if (heldAndDrained || (credit_ && credit_->exhausted())) {
      const auto ready = local_->readyNow();
      if (ready == LocalEnd::Ready::kEnd) {
        localEnded = true;
        break;
      }
      if (ready == LocalEnd::Ready::kNothingYet && heldAndDrained) ReadBufferShelf::shared().give(std::move(buffer));
    }
  }
  if (buffer) ReadBufferShelf::shared().give(std::move(buffer));
  if (localEnded && !shutdownMessage_.empty() && !remoteEnded_) {
    // Only the local end's direction ended: the server's goes on (unless it
    // ended already), and the stream is over when both have (see
    // directionDone).
    if (co_await ws_->write(false, shutdownMessage_)) abort();
    directionDone();
    co_return;
  }
  if (!remoteEnded_.exchange(true)) {
    co_await ws_->write(false, endMessage_);
  }
  // What the far side sent before it learnt of the end is still written;
  // the writer closes the local end when the queue is empty.
  outbox_->end(false);
  directionDone();
}

awaitable<void> StreamPump::pumpIn() {
  auto self = shared_from_this();
  for (;;) {
    writerWaiting_ = true;
    auto piece = co_await outbox_->pop();
    writerWaiting_ = false;
    if (!piece) break;
    auto ec = co_await local_->writeAll(net::buffer(*piece));
    if (ec) {
      outbox_->end(true);
      break;
    }
    const size_t written = piece->size();
    outbox_->recycle(std::move(*piece));
    // The server's credit comes back only as its bytes leave: a local end
    // that stops reading stops the server from sending.
    if (returns_) {
      if (const uint64_t grant = returns_->written(written)) {
        const std::string update = wire::encodeWindowUpdate(streamId_, grant);
        if (co_await ws_->write(false, update)) break;
      }
    }
  }
  inEnded_ = true;
  if (remoteShutdown_ && !remoteEnded_ && !outbox_->aborted()) {
    // Only the server's direction ended: the local end learns of it after
    // the last bytes and may go on sending.
    local_->shutdownSend();
    directionDone();
    co_return;
  }
  // Also ends the reader, which then reports the end unless the far side
  // ended first.
  closeLocal();
  directionDone();
}

void StreamPump::closeLocal() {
  local_->close();
  // A reader waiting for credit is not waiting on the local end.
  if (credit_) credit_->close();
}

void StreamPump::directionDone() {
  if (--running_ > 0) return;
  // Directions that ended apart leave the stream over on both sides, with
  // nothing more to say.
  remoteEnded_ = true;
  closeLocal();
  if (onDone_) {
    auto done = std::move(onDone_);
    done(*this);
  }
}

}  // namespace tunnel::client
