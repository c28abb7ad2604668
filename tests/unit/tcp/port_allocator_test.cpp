// The range-port allocator: which port a tunnel gets, where the next scan
// starts, and that a full or empty range changes nothing.
#include "tcp/port_allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tunnel {
namespace {

// Both ends belong to the range, so it holds 100 ports.
constexpr PortRange kRange{7800, 7899};

// One call of allocatePort by tunnel MINE0001. The cursor is where a scan begins; after a success
// it stands one past the port given, or at the start if that was the last port.
struct Case {
  const char* what;
  std::map<int64_t, std::string> owners;  // before the call
  int64_t cursor;
  int64_t preferred;
  PortRange range;
  int64_t wantPort;    // 0: none free
  int64_t wantCursor;  // after the call
};

std::map<int64_t, std::string> everyPortOf(const std::string& code) {
  std::map<int64_t, std::string> owners;
  for (int64_t p = kRange.start; p <= kRange.end; ++p) owners[p] = code;
  return owners;
}

TEST(PortAllocator, TakesTheFirstUsablePortAsTheRulesSay) {
  // clang-format off
  const std::vector<Case> cases = {
      {"cursor at the end, last port another tunnel's: wraps to the start",
       {{7899, "OTHER"}}, 7899, 0, kRange, 7800, 7801},
      {"preferred port reserved for another tunnel: scan from the cursor",
       {{7805, "OTHER"}}, 7803, 7805, kRange, 7803, 7804},
      {"preferred port already this tunnel's: taken again, cursor moves past it",
       {{7805, "MINE0001"}}, 7800, 7805, kRange, 7805, 7806},
      {"preferred port free: taken even away from the cursor",
       {}, 7800, 7850, kRange, 7850, 7851},
      {"preferred port outside the range: scan from the cursor",
       {}, 7810, 7900, kRange, 7810, 7811},
      {"preferred port 0: scan skips other tunnels' ports",
       {{7810, "OTHER"}, {7811, "OTHER"}}, 7810, 0, kRange, 7812, 7813},
      {"last port taken: the cursor goes back to the start",
       {}, 7899, 0, kRange, 7899, 7800},
      {"every port another tunnel's: none, nothing changes",
       everyPortOf("OTHER"), 7842, 7842, kRange, 0, 7842},
      {"empty range (end below start): none",
       {}, 7800, 7800, PortRange{7800, 7799}, 0, 7800},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // allocatePort changes the map and the cursor in place, so it works on copies and c.owners
    // stays as it was for the expected map below.
    auto owners = c.owners;
    int64_t cursor = c.cursor;
    int64_t got = allocatePort(owners, cursor, c.range, "MINE0001", c.preferred);
    EXPECT_EQ(got, c.wantPort);
    EXPECT_EQ(cursor, c.wantCursor);
    auto want = c.owners;
    // On failure wantPort is 0 and the expected map is the untouched original. On success exactly
    // one entry is added or, for a port the tunnel already had, written again with the same code.
    if (c.wantPort != 0) want[c.wantPort] = "MINE0001";
    EXPECT_EQ(owners, want) << "only the port taken may change hands";
  }
}

// From cursor 10, T0, T1 and T2 get 10, 11 and 12, and the cursor wraps to 10.
TEST(PortAllocator, SuccessiveAllocationsWalkTheRangeAndWrap) {
  std::map<int64_t, std::string> owners;
  int64_t cursor = 10;
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i)
    got.push_back(allocatePort(owners, cursor, {10, 12}, "T" + std::to_string(i), 0));
  EXPECT_EQ(got, (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(cursor, 10);
  EXPECT_EQ(allocatePort(owners, cursor, {10, 12}, "T3", 0), 0)
      << "three tunnels hold the whole range";
  // The scan starts at 10, passes it because T0 owns it, and stops at 11, which T1 already holds.
  EXPECT_EQ(allocatePort(owners, cursor, {10, 12}, "T1", 0), 11)
      << "a tunnel's own port stays usable";
}

}  // namespace
}  // namespace tunnel
