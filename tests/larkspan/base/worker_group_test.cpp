#include "larkspan/base/worker_group.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace larkspan {
namespace {

// A process held to some processors (taskset, a container's cpuset) sizes its threads to those,
// not to every processor of the machine.
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));

  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned held = usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(held, 1U);
}

}  // namespace
}  // namespace larkspan
