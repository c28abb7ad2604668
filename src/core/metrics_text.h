// A writer of the Prometheus text exposition format, version 0.0.4: each
// family is a "# HELP" and a "# TYPE" line followed by all of its samples,
// one per line, the whole page ending in a line feed. Names are the
// caller's constants; label values and help texts are escaped here, so a
// value from elsewhere (a tunnel code) cannot break a line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/metrics.h"

namespace tunnel {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Backslash, double quote and line feed escaped, as a label value needs.
std::string escapeLabelValue(std::string_view value);
// Backslash and line feed escaped, as a help text needs.
std::string escapeHelpText(std::string_view text);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string formatMetricValue(double value);

class MetricsText {
public:
  enum class Type { kCounter, kGauge, kHistogram };
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family; its samples must come next, before any other family.
  void family(std::string_view name, Type type, std::string_view help);
  void sample(std::string_view name, Labels labels, uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // A whole histogram family: cumulative "_bucket" samples, "+Inf" last,
  // then "_sum" and "_count".
  void histogram(std::string_view name, std::string_view help, const LatencyHistogram::Snapshot& snapshot);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void sampleLine(std::string_view name, Labels labels, std::string_view value);

  std::string out_;
};

}  // namespace tunnel
