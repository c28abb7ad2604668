#include "util/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace tunnel {
namespace {

// The count follows the affinity mask, which the calling thread can narrow
// for itself; the mask is put back whatever the outcome.
TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  const int allowed = CPU_COUNT(&original);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(allowed));

  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &original)) first = cpu;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned narrowed = usableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace tunnel
