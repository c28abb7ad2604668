// Shows that the metrics text escapes what could break a line, that
// histogram buckets take a duration equal to their bound and add up, and
// the exact lines a histogram family is written as.
#include "core/metrics.h"
#include "core/metrics_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

TEST(MetricsText, EscapesLabelValuesAndHelpTexts) {
  struct Case {
    std::string_view in, label, help;
  };
  // Backslashes and line feeds are escaped in both forms, quotes only in label values. The last
  // row's three characters therefore become six in a label but five in a help text.
  const Case cases[] = {
      {"AB12CD34", "AB12CD34", "AB12CD34"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {R"(C:\dir)", R"(C:\\dir)", R"(C:\\dir)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelpText(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, WritesFamiliesAndSamples) {
  MetricsText page;
  page.family("tunnel_bytes_in_total", MetricsText::Type::kCounter, "Bytes in.\nMore.");
  // The largest 64-bit value shows that integers are not written by way of a double, which would
  // round it up to 18446744073709551616.
  page.sample("tunnel_bytes_in_total", {{"tunnel", "A\"B"}, {"kind", "x"}}, uint64_t{18446744073709551615u});
  // An empty help text still gets its HELP line, with the blank after the name kept.
  page.family("g", MetricsText::Type::kGauge, "");
  // With no labels the braces are left out altogether.
  page.sample("g", {}, 0.25);
  page.sample("g", {}, std::numeric_limits<double>::infinity());
  page.sample("g", {}, -std::numeric_limits<double>::infinity());
  page.sample("g", {}, std::numeric_limits<double>::quiet_NaN());
  page.sample("g", {}, 3.0);
  EXPECT_EQ(page.text(),
            "# HELP tunnel_bytes_in_total Bytes in.\\nMore.\n"
            "# TYPE tunnel_bytes_in_total counter\n"
            "tunnel_bytes_in_total{tunnel=\"A\\\"B\",kind=\"x\"} 18446744073709551615\n"
            "# HELP g \n"
            "# TYPE g gauge\n"
            "g 0.25\n"
            "g +Inf\n"
            "g -Inf\n"
            "g NaN\n"
            "g 3\n");
}

TEST(LatencyHistogram, ADurationOnABoundCountsInThatBucket) {
  LatencyHistogram h;
  h.observe(1ms);     // exactly the 0.001 bound
  h.observe(1001us);  // just past it: 0.0025
  h.observe(0ns);     // the first bucket
  h.observe(2s);      // beyond every bound
  const auto s = h.snapshot();
  const auto& bounds = LatencyHistogram::kBounds;
  // Looks a bucket up by its bound instead of its index, and a bound that is not in the table
  // fails the test rather than reading some other bucket.
  auto at = [&](double bound) {
    for (size_t i = 0; i < bounds.size(); ++i)
      if (bounds[i] == bound) return s.cumulative[i];
    ADD_FAILURE() << "no bound " << bound;
    return uint64_t{0};
  };
  // Counts are cumulative: 0ns alone gives 1 up to 0.0005, the 1ms one makes it 2 at 0.001, and
  // 1001us makes it 3 at 0.0025. The 2s one is above the last bound, so it appears only in the
  // total of 4.
  EXPECT_EQ(at(0.0001), 1u);
  EXPECT_EQ(at(0.0005), 1u);
  EXPECT_EQ(at(0.001), 2u);
  EXPECT_EQ(at(0.0025), 3u);
  EXPECT_EQ(at(1), 3u);
  EXPECT_EQ(s.count, 4u);
  // 0.001 + 0.001001 + 0 + 2 seconds.
  EXPECT_DOUBLE_EQ(s.sumSeconds, 2.002001);
}

TEST(MetricsText, WritesAHistogramWithCumulativeBucketsThenSumAndCount) {
  LatencyHistogram h;
  // 200us first counts at 0.00025 and 3ms at 0.005. 5s passes every finite bound, so it shows only
  // in +Inf, which must equal the count. The sum is 0.0002 + 0.003 + 5 = 5.0032.
  h.observe(200us);
  h.observe(3ms);
  h.observe(5s);
  MetricsText page;
  page.histogram("tunnel_store_call_seconds", "Store calls.", h.snapshot());
  EXPECT_EQ(page.text(),
            "# HELP tunnel_store_call_seconds Store calls.\n"
            "# TYPE tunnel_store_call_seconds histogram\n"
            "tunnel_store_call_seconds_bucket{le=\"0.0001\"} 0\n"
            "tunnel_store_call_seconds_bucket{le=\"0.00025\"} 1\n"
            "tunnel_store_call_seconds_bucket{le=\"0.0005\"} 1\n"
            "tunnel_store_call_seconds_bucket{le=\"0.001\"} 1\n"
            "tunnel_store_call_seconds_bucket{le=\"0.0025\"} 1\n"
            "tunnel_store_call_seconds_bucket{le=\"0.005\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"0.01\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"0.025\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"0.05\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"0.1\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"0.5\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"1\"} 2\n"
            "tunnel_store_call_seconds_bucket{le=\"+Inf\"} 3\n"
            "tunnel_store_call_seconds_sum 5.0032\n"
            "tunnel_store_call_seconds_count 3\n");
}

}  // namespace
}  // namespace tunnel
