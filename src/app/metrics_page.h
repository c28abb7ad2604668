// The /metrics page for Prometheus: the server's counters, the figures
// counted from its live maps at the moment of asking, and the process's
// memory and descriptors. It names every connected tunnel, so on the main
// port it is an admin page; METRICS_ADDR serves it without a session on an
// address of its own, meant to be a loopback one.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

std::string renderMetricsPage(Server& server);

// The main port's route: 401 without a valid admin session.
awaitable<void> metricsHandler(Server& server, HttpContext& ctx);

// Serves /metrics alone on `at`, without a session, until the returned
// server is closed; null (with a log line) when `at` cannot be bound.
std::shared_ptr<HttpServer> startMetricsListener(Server& server, const ListenAddress& at);

}  // namespace tunnel
