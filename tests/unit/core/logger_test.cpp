// Shows the line format and that concurrent writers never interleave.
#include "core/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tunnel {
namespace {

TEST(Logger, LineFormat) {
  Logger log;
  std::vector<std::string> lines;
  // The view is copied into a string, so the test does not depend on how long the logger keeps the
  // bytes.
  log.setSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  log.printf("TCP port restored: %d -> tunnel %s", 7801, "AB12CD34");
  log.print("ends with newline\n");
  // Stops the test here if a line is absent, since both are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] TCP port restored: 7801 -> tunnel AB12CD34\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] ends with newline\n")) << "no doubled line feed: " << lines[1];
}

TEST(Logger, PrefixFirstForm) {
  // With true the prefix comes before the date; the default logger in the test above writes it
  // after the time.
  Logger log("[tunnel] ", true);
  std::string line;
  log.setSinkForTest([&](std::string_view l) { line = l; });
  log.print("x");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\[tunnel\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} x\n$)")))
      << line;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  Logger log;
  std::string all;
  std::mutex m;
  log.setSinkForTest([&](std::string_view l) {
    // The sink runs under the logger's lock; appending piecewise would
    // expose interleaving if the lock were missing.
    for (char c : l) all.push_back(c);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each writer repeats its own letter fifty times, so writer 2 writes only 'c' and a foreign
      // character inside a line is easy to spot.
      for (int i = 0; i < 200; ++i) log.printf("writer %d line %d %s", t, i, std::string(50, 'a' + t));
    });
  }
  for (auto& th : ts) th.join();
  // The back reference asks for 49 more copies of the captured letter, fifty in all.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tunnel\] writer (\d) line \d+ ([a-d])\2{49}$)");
  size_t count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = all.substr(start, end - start);
    std::smatch mm;
    ASSERT_TRUE(std::regex_match(l, mm, line)) << l;
    // Ties the letter to the writer number, 3 to 'd' for example, so halves of two lines cannot
    // pass as one.
    EXPECT_EQ(mm[2].str()[0], 'a' + (mm[1].str()[0] - '0'));
    ++count;
    start = end + 1;
  }
  // Four writers with 200 lines each; a lost or extra line changes the count.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace tunnel
