// The shared library in child processes of its own, each started with fewer CPUs or a capped
// address space: every child ends with a result of the library, never by a signal or a hang.
#include <gtest/gtest.h>
#include <sched.h>

#include <ostream>
#include <string>

#include "testing/address_space.h"
#include "testing/processes.h"

namespace {

// The probe's exit codes (library_probe.cc).
constexpr int kProbeRan = 0;
constexpr int kProbeInitFailed = 1;

// A child that hangs ends with the timeout's 124 instead of holding the test.
test_support::CommandResult Probe(const std::string& environment, const std::string& arguments) {
  return test_support::RunShellCommand(environment + " timeout 60 " EFFECTS_LIBRARY_PROBE " " +
                                       arguments);
}

int AllowedCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

int CountOf(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

struct ThreadsCase {
  int cpus;        // the child keeps this many of the CPUs it may run on
  int asked;       // BLUR_THREADS
  int expected;    // inference threads the library uses
  bool clampLine;  // the log says it used fewer than asked
};

void PrintTo(const ThreadsCase& c, std::ostream* out) {
  *out << c.cpus << " CPUs, BLUR_THREADS=" << c.asked;
}

class LibraryThreadsTest : public testing::TestWithParam<ThreadsCase> {};

// Threads on every CPU, or more than 8, stall each other's spinning: the count is held to
// three quarters of the CPUs the process may run on (at least one, at most 8), and the log
// says so once.
TEST_P(LibraryThreadsTest, InferenceThreadsLeaveACpuInFourToTheRest) {
  const ThreadsCase c = GetParam();
  if (AllowedCpus() < c.cpus) GTEST_SKIP() << "this process may run on fewer than " << c.cpus;
  const auto result = Probe("BLUR_THREADS=" + std::to_string(c.asked),
                            "--cpus " + std::to_string(c.cpus) + " 64x48 1");
  ASSERT_EQ(result.status, kProbeRan) << result.output;
  const std::string clamp = "BLUR_THREADS=" + std::to_string(c.asked) + " is more than the " +
                            std::to_string(c.expected) + " inference threads that pay on the " +
                            std::to_string(c.cpus) +
                            " CPUs this process may run on (one CPU in four is left free, and "
                            "more than 8 ran no faster); using " +
                            std::to_string(c.expected) + "\n";
  EXPECT_EQ(CountOf(result.output, clamp), c.clampLine ? 1 : 0) << result.output;
  EXPECT_EQ(CountOf(result.output, "is more than the"), c.clampLine ? 1 : 0) << result.output;
  const std::string used = "Img_Bgproc_Init: 64x48, " + std::to_string(c.expected) +
                           " inference thread" + (c.expected == 1 ? "\n" : "s\n");
  EXPECT_EQ(CountOf(result.output, used), 1) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Affinity, LibraryThreadsTest,
                         testing::Values(ThreadsCase{1, 8, 1, true}, ThreadsCase{1, 1, 1, false},
                                         ThreadsCase{2, 8, 1, true}, ThreadsCase{2, 2, 1, true},
                                         ThreadsCase{2, 1, 1, false}, ThreadsCase{3, 3, 2, true},
                                         ThreadsCase{3, 2, 2, false}, ThreadsCase{4, 4, 3, true},
                                         ThreadsCase{4, 3, 3, false}, ThreadsCase{5, 8, 3, true},
                                         ThreadsCase{8, 8, 6, true}, ThreadsCase{8, 6, 6, false},
                                         ThreadsCase{12, 12, 8, true}, ThreadsCase{12, 8, 8, false},
                                         ThreadsCase{15, 64, 8, true}),
                         [](const testing::TestParamInfo<ThreadsCase>& info) {
                           return std::to_string(info.param.cpus) + "Cpus" +
                                  std::to_string(info.param.asked) + "Asked";
                         });

// From a cap under which nothing starts to one with room for a 4K frame, in steps: each child
// fails its Init, refuses frames it has no memory for (unchanged, one line a size) or processes
// them. The size goes up to 4K and back, so that the engine must give up and take up again.
TEST(LibraryAddressSpaceTest, EveryCapEndsInAResultNeverASignal) {
  if (test_support::kAddressSanitizer || test_support::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space: no cap fits it";
  }
  constexpr int kLowestMib = 16;
  constexpr int kHighestMib = 208;
  constexpr int kStepMib = 6;
  int failedInits = 0;
  int refusedSizes = 0;
  int allProcessed = 0;
  int recovered = 0;
  for (int mib = kLowestMib; mib <= kHighestMib; mib += kStepMib) {
    // Two threads where there are CPUs for them: the thread pool's start must fail as cleanly.
    const int threads = (mib / kStepMib) % 2 == 0 ? 1 : 2;
    const auto result =
        Probe("BLUR_THREADS=" + std::to_string(threads),
              "--address-space " + std::to_string(mib * 1024) + " 640x360 3840x2160 640x360 2");
    SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(threads) + " threads:\n" +
                 result.output);
    ASSERT_TRUE(result.status == kProbeRan || result.status == kProbeInitFailed)
        << "status " << result.status;
    if (result.status == kProbeInitFailed) {
      ++failedInits;
      EXPECT_EQ(CountOf(result.output, "Img_Bgproc_Init: "), 1);
      continue;
    }
    if (result.output.find("probe: 6 processed, 0 refused") != std::string::npos) {
      ++allProcessed;
    }
    // 4K refused, and the small frames after it processed again.
    if (result.output.find("probe: 4 processed, 2 refused") != std::string::npos) {
      ++recovered;
      EXPECT_EQ(CountOf(result.output, "no memory for 3840x2160 frames"), 1);
    }
    // A size without room is said once, however many of its frames come.
    const int lines = CountOf(result.output, "no memory for 3840x2160 frames");
    EXPECT_LE(lines, 1);
    refusedSizes += lines;
  }
  // The sweep spans both ends.
  EXPECT_GT(failedInits, 0);
  EXPECT_GT(allProcessed, 0);
  EXPECT_GT(recovered, 0);
  RecordProperty("failed_inits", failedInits);
  RecordProperty("refused_4k", refusedSizes);
}

}  // namespace
