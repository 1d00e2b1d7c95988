/*
 * Finds the blur-worker children of this process in /proc and turns the CPU time counted for one
 * of them into a percentage of a core. Sample joins the two steps and remembers the worker and its
 * readings, so each result covers the time since the previous call.
 */
#include "camera/process_usage.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace camera {

std::vector<pid_t> WorkerChildren() {
  std::vector<pid_t> workers;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return workers;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    // The kernel lists a child under the thread that started it, so every thread's list is read.
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    pid_t child;
    while (children >> child) {
      std::ifstream name("/proc/" + std::to_string(child) + "/comm");
      std::string command;
      if (std::getline(name, command) && command == "blur-worker") workers.push_back(child);
    }
  }
  closedir(tasks);
  return workers;
}

int64_t ProcessCpuNanoseconds(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  // The command name may hold blanks and parentheses: fields are counted after its end.
  size_t end = line.rfind(')');
  if (end == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first field read is number 3.
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  int64_t user = 0, system = 0;
  // Fields 3 (state) to 15 (stime): utime is the 14th, stime the 15th.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) user = std::stoll(field);
    if (number == 15) system = std::stoll(field);
  }
  // Clock ticks to nanoseconds: at 100 ticks a second, 250 ticks become 2,500,000,000.
  return (user + system) * (1000000000 / sysconf(_SC_CLK_TCK));
}

double WorkerCpuShare::Sample() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t wall = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  std::vector<pid_t> workers = WorkerChildren();
  pid_t worker = workers.empty() ? -1 : workers.back();
  int64_t cpu = worker > 0 ? ProcessCpuNanoseconds(worker) : -1;
  double share = 0;
  // Needs two readings of the same worker, so the first call and the one after a restart give 0.
  // Half a second of CPU over one second gives 50.
  if (worker == worker_ && cpu >= 0 && lastCpu_ >= 0 && wall > lastWall_) {
    share = 100.0 * static_cast<double>(cpu - lastCpu_) / static_cast<double>(wall - lastWall_);
  }
  worker_ = worker;
  lastCpu_ = cpu;
  lastWall_ = wall;
  return share;
}

}  // namespace camera
