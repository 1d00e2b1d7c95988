// Starts a program under resource limits set here, before its exec, with the command line it
// was given (argv[0] too, which a worker reads as its log directory). The tests name it as the
// worker: EXCHANGE_LIMITED_PROGRAM is what it runs, EXCHANGE_LIMITED_ADDRESS_MIB caps the
// address space, and EXCHANGE_LIMITED_SPARE_DESCRIPTORS lets the program open that many
// descriptors beyond those it inherits, and no more.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Limit(int resource, rlim_t value) {
  rlimit limit{value, value};
  return setrlimit(resource, &limit) == 0;
}

}  // namespace

int main(int, char** argv) {
  const char* program = std::getenv("EXCHANGE_LIMITED_PROGRAM");
  if (program == nullptr) {
    std::fprintf(stderr, "limited_launcher: EXCHANGE_LIMITED_PROGRAM is not set\n");
    return 125;
  }
  if (const char* spare = std::getenv("EXCHANGE_LIMITED_SPARE_DESCRIPTORS")) {
    // Descriptors are numbered from the lowest free one, which dup finds.
    int lowest = dup(0);
    if (lowest < 0) return 125;
    close(lowest);
    if (!Limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest + std::atoi(spare)))) return 125;
  }
  if (const char* mib = std::getenv("EXCHANGE_LIMITED_ADDRESS_MIB")) {
    if (!Limit(RLIMIT_AS, static_cast<rlim_t>(std::atoll(mib)) << 20)) return 125;
  }
  execv(program, argv);
  std::fprintf(stderr, "limited_launcher: cannot run %s: %s\n", program, std::strerror(errno));
  return 125;
}
