#include "testing/processes.h"

#include <dirent.h>

#include <cstdio>
#include <string>

#include "testing/files.h"

namespace test_support {

std::vector<pid_t> ChildrenOf(pid_t parent, Zombies zombies) {
  std::vector<pid_t> children;
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return children;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = ReadWholeFile("/proc/" + name + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        (zombies == Zombies::kCounted || state != 'Z')) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  closedir(listing);
  return children;
}

}  // namespace test_support
