/*
 * Builds a metrics page by appending to one string, out_, so lines appear in the order of the
 * calls. Both sample overloads turn their number into text and hand it to sampleLine, which lays
 * out the line and escapes the label values. histogram uses the same public calls: it opens a
 * family, then adds that family's samples.
 */
#include "core/metrics_text.h"

#include <cmath>

#include <fmt/format.h>

namespace tunnel {
namespace {

// Goes byte by byte, so UTF-8 text passes through unchanged. The backslash itself must be escaped
// too: otherwise a literal backslash followed by n would read back as a line feed.
std::string escape(std::string_view in, bool quotes) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view typeName(MetricsText::Type type) {
  switch (type) {
    case MetricsText::Type::kCounter:
      return "counter";
    case MetricsText::Type::kGauge:
      return "gauge";
    case MetricsText::Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escape(value, true); }

std::string escapeHelpText(std::string_view text) { return escape(text, false); }

std::string formatMetricValue(double value) {
  // NaN and infinities are caught first because fmt would write them as "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelpText(help), name, typeName(type));
}

void MetricsText::sample(std::string_view name, Labels labels, uint64_t value) {
  sampleLine(name, labels, fmt::format("{}", value));
}

void MetricsText::sample(std::string_view name, Labels labels, double value) {
  sampleLine(name, labels, formatMetricValue(value));
}

void MetricsText::histogram(std::string_view name, std::string_view help,
                            const LatencyHistogram::Snapshot& snapshot) {
  family(name, Type::kHistogram, help);
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
    // Labels holds only views, so this named string keeps the text alive during the call.
    const std::string bound = formatMetricValue(LatencyHistogram::kBounds[i]);
    sample(bucket, {{"le", bound}}, snapshot.cumulative[i]);
  }
  // The same count feeds this bucket and "_count" below, so the two agree.
  sample(bucket, {{"le", "+Inf"}}, snapshot.count);
  sample(std::string(name) + "_sum", {}, snapshot.sumSeconds);
  sample(std::string(name) + "_count", {}, snapshot.count);
}

void MetricsText::sampleLine(std::string_view name, Labels labels, std::string_view value) {
  out_ += name;
  // An empty list leaves out the braces: "x 5", against "x{le="1"} 5".
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      out_ += escapeLabelValue(text);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

}  // namespace tunnel
