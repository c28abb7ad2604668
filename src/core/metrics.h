// The server's own counters for the /metrics page: what happened since the
// process started, bumped by the subsystems where it happens. A bump is one
// relaxed atomic add (no lock, no lookup), so the data path can afford it;
// readers only ever want a recent value, never an ordering with other data.
// Gauges (tunnels, open streams) are not kept here: they are counted from
// the Server's maps when the page is asked for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tunnel {

class EventCounter {
public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<uint64_t> value_{0};
};

// A histogram of durations with fixed upper bounds in seconds. Each
// observation lands in one bucket (not cumulative), so it costs two adds
// and a short search; the page sums the buckets up.
class LatencyHistogram {
public:
  // From a cached SQLite read (well under a millisecond) to a writer held
  // up behind a long transaction or a busy worker pool.
  static constexpr std::array<double, 12> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.5,    1};

  void observe(std::chrono::steady_clock::duration elapsed);

  struct Snapshot {
    std::array<uint64_t, kBounds.size()> cumulative{};  // observations <= each bound
    uint64_t count = 0;                                 // all of them (the +Inf bucket)
    double sumSeconds = 0;
  };
  // Buckets are read one by one while others may still add, so the figures
  // can be a few observations apart; each is itself never torn.
  Snapshot snapshot() const;

private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // the last one: beyond every bound
  std::atomic<uint64_t> sumNanos_{0};
};

// How a relayed HTTP request ended for its caller.
enum class RelayOutcome : size_t {
  kAnswered,        // the client's answer reached the caller whole
  kBadGateway,      // 502: tunnel offline, gone before answering, or a bad answer
  kGatewayTimeout,  // 504: no answer in time
  kCut,             // the answer had begun but broke off before its end
};
inline constexpr size_t kRelayOutcomes = 4;

struct Metrics {
  void relayed(RelayOutcome outcome) { relayedRequests[static_cast<size_t>(outcome)].add(); }

  std::array<EventCounter, kRelayOutcomes> relayedRequests;  // by RelayOutcome
  // A stream under flow control found no credit left and waited for the
  // peer's window update (core/stream_flow.h).
  EventCounter creditWaits;
  // A stream of a client without flow control stayed unable to take data
  // for the stall limit and was ended alone (tcp/, relay/, control/).
  EventCounter streamStalls;
  // Control channels admitted, and those of them whose tunnel had been
  // connected before in this process's life (control/).
  EventCounter controlConnections;
  EventCounter controlReconnects;
  // Every store call, from the call to the result on the worker pool.
  LatencyHistogram storeCalls;
};

}  // namespace tunnel
