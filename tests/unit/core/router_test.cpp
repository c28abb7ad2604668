// Shows canonical path forms and target splitting used before routing.
#include "core/router.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

// A trailing slash written in the input survives, but a final dot segment leaves none behind:
// /a/b/ stays as it is, while /a/. becomes /a. A .. at the root has nothing to remove and
// vanishes.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"", "/"},                 {"//", "/"},
      {"/a//b", "/a/b"},    {"/a/./b", "/a/b"},        {"/a/../b", "/b"},
      {"/../a", "/a"},      {"/a/b/", "/a/b/"},        {"/a/b/..", "/a"},
      {"/a/.", "/a"},      {"/api/tunnels/", "/api/tunnels/"}, {"/AB12CD34", "/AB12CD34"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ParseTarget, SplitsAndDecodes) {
  RequestTarget t;
  ASSERT_TRUE(parseTarget("/AB12CD34/a%20b?q=%20x&y", t));
  EXPECT_EQ(t.path, "/AB12CD34/a b");
  EXPECT_EQ(t.rawPath, "/AB12CD34/a%20b");
  EXPECT_EQ(t.rawQuery, "q=%20x&y");
  ASSERT_TRUE(parseTarget("http://example.com/x?y", t));
  EXPECT_EQ(t.path, "/x");
  EXPECT_EQ(t.rawQuery, "y");
  // Two hex digits must follow each percent sign: zz are not hex and %2 stops one short, so the
  // whole parse fails.
  EXPECT_FALSE(parseTarget("/bad%zz", t));
  EXPECT_FALSE(parseTarget("/bad%2", t));
}

}  // namespace
}  // namespace tunnel
