// The processes a test started, seen from /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace test_support {

enum class Zombies { kCounted, kLeftOut };

// The children of process `parent`; those that ended but were not waited for count unless
// left out.
std::vector<pid_t> ChildrenOf(pid_t parent, Zombies zombies);

}  // namespace test_support
