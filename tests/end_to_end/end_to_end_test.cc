// blur-host, the exchange and a worker as real processes: video files in and out, the
// worker's log, states through the host side, a host killed under the worker, channel names.
// Each worker build runs every test it can: the exchange's smallest worker, the worker built
// with the recording effects double, and the real blur-worker.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"
#include "testing/y4m_video.h"
#include "tests/end_to_end/shared_cases.h"
#include "tests/end_to_end/worker_builds.h"

// Runs blur-host as a child process on small generated videos, then judges it by its exit code,
// its standard error, the output and what is left in the folder; some tests drive
// exchange::HostChannel directly instead. The fixture makes a fresh folder for a test, and
// StartHost and WaitForHost work as a pair through one error file in it, so a second host started
// before the first is collected would overwrite its errors. Settings reach the child processes
// through this process's environment, which outlives a test, so a test that sets a special
// variable unsets it again. The fixture's tests run once per entry of kWorkers and relax or skip
// checks by the build's path and writesLog. The last test stands outside the fixture and runs
// several hosts in threads.
extern char** environ;

namespace {

using ::testing::HasSubstr;

constexpr int kPatience = 20000;  // milliseconds; only a bound against hanging

using test_support::FileExists;
using test_support::FolderEntries;
using test_support::MakeVideo;
using test_support::ParseVideo;
using test_support::ReadWholeFile;
using test_support::RunProgram;
using test_support::Video;

// How a blur-host run ended. A run that could not be started keeps the defaults, so its exit code
// of -1 matches none of the codes the tests expect.
struct Finished {
  // The exit status, or 128 plus the signal number if a signal ended the process.
  int exitCode = -1;
  // All that the run wrote to standard error; tests count its newlines to check that a failure is
  // told in one line.
  std::string errors;
};

// The kind of file at `path` itself (a link is not followed): S_IFREG, S_IFLNK, ...; 0 if none.
mode_t KindOf(const std::string& path) {
  // lstat rather than stat, so that a symbolic link which a run replaced by a plain file shows up
  // as S_IFREG instead of S_IFLNK.
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// Names in `directory` that begin with a dot: temporary files left behind.
std::vector<std::string> Hidden(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const std::string& name : FolderEntries(directory)) {
    // The output's temporary file has a name that begins with a dot (".old.y4m..." for old.y4m),
    // so an empty result means that a run cleaned up after itself.
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// The children of process `parent`, ended ones included.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  // A worker that was killed but not yet waited for by its host is a zombie, and it still counts
  // as a child here.
  return test_support::ChildrenOf(parent, test_support::Zombies::kCounted);
}

// Fixture that holds a test's folder, the directories in it and the means to run blur-host there.
// The parameter is the worker build under test.
class EndToEnd : public ::testing::TestWithParam<WorkerBuild> {
 protected:
  void SetUp() override {
    // A build that is not there has an empty path. Skipping here leaves folder_ null, and TearDown
    // still runs after a skip, which is why it checks the pointer.
    if (GetParam().path[0] == '\0') GTEST_SKIP() << GetParam().name << " is not built";
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    root_ = folder_->path();
    private_ = root_ + "/private";
    // The blanks in the name are deliberate: a log path that was split at blanks anywhere on its
    // way to the worker would make the log checks fail.
    logs_ = root_ + "/logs with blanks";
    ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
    // The directory itself is not made here, only named. StartHost passes environ on, so blur-host
    // sees this value, and the next SetUp overwrites it.
    setenv("BLUR_EXCHANGE_DIR", private_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_) {
      // Removing the folder is itself a check: the test fails if it cannot be removed.
      ASSERT_TRUE(folder_->Remove()) << root_;
    }
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Log() const { return ReadWholeFile(logs_ + "/blur.log"); }

  // Starts blur-host with the worker under test; standard input from `stdinFile` unless empty,
  // standard output to `stdoutFile` unless empty. -1 when it could not be started.
  pid_t StartHost(std::vector<std::string> arguments, const std::string& stdinFile = "",
                  const std::string& stdoutFile = "") {
    // The caller's arguments go behind these, so a test can pass a second "--worker" that takes
    // the place of this one, as the runs with /bin/false do. A worker_ that is set replaces the
    // build under test.
    std::vector<std::string> all = {BLUR_HOST,   "-q",
                                    "--worker",  worker_.empty() ? GetParam().path : worker_,
                                    "--log-dir", logs_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not grow or change between here and the
    // spawn.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string errors = Path("host-errors.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before its exec. That is why "/dev/fd/N" works as a name for a
    // pipe end opened with O_CLOEXEC: the descriptor still exists when the action opens it, and
    // the exec then closes the original number.
    posix_spawn_file_actions_addopen(
        &actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
    if (!stdoutFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Truncated at each start, so the file holds the messages of the latest run alone.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    // posix_spawn returns the error number instead of setting errno, and pid has no defined value
    // on failure, hence the -1 below.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
  }

  Finished WaitForHost(pid_t pid) {
    Finished finished;
    // StartHost has already recorded the failure; waitpid with -1 would wait for any child
    // instead.
    if (pid < 0) return finished;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A death by signal gets a number that cannot be taken for an ordinary small exit code:
    // SIGKILL, 9, gives 137.
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after waitpid, when blur-host can write no more to it.
    finished.errors = ReadWholeFile(Path("host-errors.txt"));
    return finished;
  }

  // Runs blur-host to its end.
  Finished Host(std::vector<std::string> arguments, const std::string& stdinFile = "",
                const std::string& stdoutFile = "") {
    return WaitForHost(StartHost(arguments, stdinFile, stdoutFile));
  }

  // The stream closes when the function returns, so the whole file is written before a host is
  // started on it.
  void WriteVideo(const std::string& path, const Video& video) {
    std::ofstream out(path, std::ios::binary);
    out << video.Bytes();
  }

  std::unique_ptr<test_support::TemporaryFolder> folder_;
  std::string root_;
  std::string private_;
  std::string logs_;
  std::string worker_;  // what blur-host starts instead of the worker under test
};

// Texts of the worker's log lines that matter here, in the order they came.
std::vector<std::string> Milestones(const std::string& log) {
  // The texts begin with a blank, so they match as separate words in a log line. MilestonesIn
  // picks them out of the whole log, and the tests compare the resulting list.
  return MilestonesIn(log, {" UpdateResolution.", " UpdateFunction.",
                            " process fps=", " OnProcessNormalExit", " Close Quelmarditon."});
}

// Three frames may be in flight at once, so the comparison also covers their order. The odd size
// 35 x 21 makes the chroma planes round up to 18 x 11, which gives 735 + 2 x 198 = 1131 bytes a
// frame.
TEST_P(EndToEnd, FramesPassThroughUnchangedWithTheirSizes) {
  Video video = MakeVideo(35, 21, 12);
  WriteVideo(Path("in.y4m"), video);
  Finished host = Host({"--in-flight", "3", Path("in.y4m"), Path("out.y4m")});
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  EXPECT_THAT(host.errors, HasSubstr("12 frames in "));
  EXPECT_THAT(host.errors, HasSubstr("round trip median"));
  EXPECT_THAT(host.errors, HasSubstr("worker exit status 0"));
  if (GetParam().path != std::string(BLUR_WORKER)) {
    // Frames that the effects leave alone come back byte for byte, header included.
    EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
  } else {
    // For the real worker the pixels are not compared, just the header, the frame size and the
    // number of frames.
    Video out;
    ASSERT_TRUE(ParseVideo(ReadWholeFile(Path("out.y4m")), 35, 21, &out));
    EXPECT_EQ(out.header, video.header);
    EXPECT_EQ(out.frames.size(), 12u);
  }
}

// A worker whose effects cannot start (no models) reports 128: frames then pass unchanged,
// which is the job only when no effect was asked for, at the start or later.
TEST_P(EndToEnd, EffectsThatCannotStartFailARunThatAsksForThem) {
  if (GetParam().path != std::string(BLUR_WORKER)) GTEST_SKIP() << "only this worker has models";
  Video video = MakeVideo(32, 24, 4);
  WriteVideo(Path("in.y4m"), video);
  ASSERT_EQ(mkdir(Path("no-models").c_str(), 0700), 0);
  // Points at an empty folder, so the effects find no models. The worker inherits the variable
  // through blur-host.
  setenv("BLUR_MODEL_DIR", Path("no-models").c_str(), 1);
  struct Case {
    std::vector<std::string> options;
    int exitCode;
  };
  // One run asks for nothing and succeeds; the others ask by different options. The last asks from
  // frame 2 on, and it must fail as well and leave no output, although no effect was wanted at the
  // start.
  const Case cases[] = {
      {{}, 0},
      {{"--blur"}, 1},
      {{"--wle"}, 1},
      {{"--beauty", "10,20,30"}, 1},
      {{"--at", "2:wle=on"}, 1},
  };
  for (const Case& test : cases) {
    std::vector<std::string> arguments = test.options;
    arguments.push_back(Path("in.y4m"));
    arguments.push_back(Path("out.y4m"));
    Finished host = Host(arguments);
    std::string shown = test.options.empty() ? "no effects" : test.options.back();
    EXPECT_EQ(host.exitCode, test.exitCode) << shown << ": " << host.errors;
    // This notice is expected in all the cases, also in the run that succeeds; the failing ones
    // say more, which is checked below.
    EXPECT_THAT(host.errors, HasSubstr("could not start its effects (state 128); frames pass "
                                       "unchanged"))
        << shown;
    if (test.exitCode == 0) {
      EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
    } else {
      EXPECT_THAT(host.errors, HasSubstr("blur-host: the worker could not start its effects "
                                         "(state 128), so the effects asked for cannot be applied"))
          << shown;
      EXPECT_FALSE(FileExists(Path("out.y4m"))) << shown;
    }
    // The cases share one output name. A file left by the successful first case would otherwise
    // make the FileExists check of the next one fail.
    std::remove(Path("out.y4m").c_str());
  }
  unsetenv("BLUR_MODEL_DIR");
}

TEST_P(EndToEnd, StandardInputAndOutputWork) {
  Video video = MakeVideo(16, 8, 3, "");
  WriteVideo(Path("in.y4m"), video);
  Finished host = Host({"-", "-"}, Path("in.y4m"), Path("out.y4m"));
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  Video out;
  ASSERT_TRUE(ParseVideo(ReadWholeFile(Path("out.y4m")), 16, 8, &out));
  EXPECT_EQ(out.frames.size(), 3u);
}

TEST_P(EndToEnd, SettingsAndSizeChangeMidStream) {
  Video video = MakeVideo(35, 21, 12);
  WriteVideo(Path("in.y4m"), video);
  // The options and the checks of their result come from shared_cases.h and belong together. The
  // run also writes five.png, a picture with the input and output frames side by side.
  std::vector<std::string> arguments = MidStreamOptions(Path("five.png"));
  arguments.insert(arguments.end(), {Path("in.y4m"), Path("out.y4m")});
  Finished host = Host(arguments);
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  // A fatal failure inside a called function returns from that function only. The wrapper makes it
  // end this test too, before the picture is read below.
  ASSERT_NO_FATAL_FAILURE(ExpectMidStreamOutput(video, Path("out.y4m"), Path("five.png"),
                                                GetParam().path == std::string(BLUR_WORKER)));
  const std::string png = ReadWholeFile(Path("five.png"));
  // IHDR: the two frames side by side.
  auto word = [&](size_t at) {
    // PNG stores its numbers with the high byte first. The casts matter because char may be
    // signed: a byte of 0xFF would otherwise widen to -1 and fill the upper bits.
    return (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) |
           uint8_t(png[at + 3]);
  };
  // A PNG begins with 8 bytes of signature, 4 of chunk length and 4 of chunk name, so the width is
  // at byte 16 and the height at byte 20. Two frames of 35 pixels make 70.
  EXPECT_EQ(word(16), 70u);
  EXPECT_EQ(word(20), 21u);
  if (GetParam().writesLog) ExpectMidStreamLog(Log());
}

// A background that fails to load is decoded once, not again at each of the later settings
// changes that keep its path.
TEST_P(EndToEnd, BackgroundThatFailsToLoadIsDecodedOnce) {
  if (!GetParam().writesLog) GTEST_SKIP() << "this worker keeps no log";
  const std::string png = ReadWholeFile(std::string(BLUR_TEST_PICTURES_DIR) + "/chelsea.png");
  // Guards the test itself: with a missing or tiny picture, the half written below would not be a
  // cut picture.
  ASSERT_GT(png.size(), 1000u);
  {
    // The inner scope closes the file before blur-host reads it. Half of the PNG keeps a valid
    // start, so decoding begins and then runs out of data.
    std::ofstream cut(Path("cut.png"), std::ios::binary);
    cut << png.substr(0, png.size() / 2);
  }
  WriteVideo(Path("in.y4m"), MakeVideo(32, 18, 12));
  std::vector<std::string> arguments = {"--blur", "--background", Path("cut.png")};
  // Each step has a different first beauty value, "1:beauty=1,20,30" up to "10:beauty=10,20,30",
  // so that each is a real change of settings. With the settings at the start that makes 11 at
  // most.
  for (int frame = 1; frame <= 10; ++frame) {
    arguments.insert(arguments.end(), {"--at", std::to_string(frame) +
                                                   ":beauty=" + std::to_string(frame) + ",20,30"});
  }
  arguments.insert(arguments.end(), {Path("in.y4m"), Path("out.y4m")});
  Finished host = Host(arguments);
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  const std::string log = Log();
  const auto count = [&log](const std::string& text) {
    size_t found = 0;
    // Goes on one character after the last hit, not behind it, which is enough because the texts
    // counted here do not overlap themselves.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  // Changes that come close together are applied together, so there are 11 or fewer.
  EXPECT_EQ(count(" libpng: Read Error"), 1u)
      << count(" UpdateFunction.") << " settings changes applied\n"
      << log;
}

TEST_P(EndToEnd, WorkerLogsItsWorkInOrder) {
  if (!GetParam().writesLog) GTEST_SKIP() << "this worker keeps no log";
  // The frame-rate line needs frames on both sides of a second, so the video comes through a
  // pipe in two halves with a pause between them: that pause is the point, not a wait. It
  // begins once a frame is back, so that the worker's window is open before it however long
  // the host and the worker took to start.
  int input[2], output[2];
  // O_CLOEXEC keeps the pipe ends out of blur-host apart from the two it opens as its standard
  // streams. If it inherited input[1], its own copy would keep the input from ever ending.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  // A frame is larger than the host's output buffer, so the first one back shows on the pipe.
  Video video = MakeVideo(64, 48, 20);
  const std::string bytes = video.Bytes();
  pid_t host = StartHost({"--blur", "-", "-"}, "/dev/fd/" + std::to_string(input[0]),
                         "/dev/fd/" + std::to_string(output[1]));
  // This process must give up its copies of the host's ends. While output[1] stayed open here,
  // reading the output would not see an end after the host had exited.
  close(input[0]);
  close(output[1]);
  // Reads the output until it holds more than `size` bytes or ends; false if it ends first.
  std::string out;
  // The size is a bound to get past, not to reach: with SIZE_MAX it reads on to the end of the
  // output and then returns false. A poll that times out gives false as well, so a stuck host
  // cannot hang the test here.
  auto readPast = [&](size_t size) {
    char chunk[1 << 14];
    while (out.size() <= size) {
      pollfd ready{output[0], POLLIN, 0};
      if (poll(&ready, 1, kPatience) != 1) return false;
      ssize_t got = read(output[0], chunk, sizeof(chunk));
      if (got <= 0) return false;
      out.append(chunk, static_cast<size_t>(got));
    }
    return true;
  };
  // A 64 x 48 frame has 4608 bytes, so the 20 frames come to about 92 KB and half to about 46 KB.
  // The cut falls inside the video, and the host has to wait for the rest.
  const size_t half = bytes.size() / 2;
  ASSERT_EQ(write(input[1], bytes.data(), half), static_cast<ssize_t>(half));
  // Pixels behind the first frame's marker: that frame has been through the worker.
  EXPECT_TRUE(readPast(video.header.size() + std::string("\nFRAME\n").size()));
  // 1.2 seconds, a little over the second that the frame-rate line needs.
  usleep(1200 * 1000);
  const size_t rest = bytes.size() - half;
  EXPECT_EQ(write(input[1], bytes.data() + half, rest), static_cast<ssize_t>(rest));
  // The end of the input is what lets the host finish; without this close the read below would run
  // into its time limit.
  close(input[1]);
  // False is the expected result here, since the output has to end. Emptying the pipe also keeps
  // the host from blocking on a full one before it is waited for.
  readPast(SIZE_MAX);
  close(output[0]);
  Finished finished = WaitForHost(host);
  ASSERT_EQ(finished.exitCode, 0) << finished.errors;
  Video processed;
  ASSERT_TRUE(ParseVideo(out, 64, 48, &processed));
  EXPECT_EQ(processed.frames.size(), 20u);
  std::string log = Log();
  // An exact match: one of each line and in this order. A second resolution or settings line would
  // fail it too.
  EXPECT_THAT(Milestones(log),
              testing::ElementsAre(" UpdateResolution.", " UpdateFunction.",
                                   " process fps=", " OnProcessNormalExit", " Close Quelmarditon."))
      << log;
}

TEST_P(EndToEnd, StatesReachTheHostInOrder) {
  std::string error;
  auto channel = exchange::HostChannel::Create("states", {}, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(channel->StartWorker(GetParam().path, logs_), 0) << channel->LastError();
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  ASSERT_EQ(channel->SetResolution(40, 30), 0);
  std::vector<std::string> seen;
  // Waits for one event and turns it into one text, so the number of calls fixes how many events
  // the test expects: 1 for the start, 2 for each of 3 frames and 2 for the end, 9 in all.
  auto next = [&]() {
    exchange::HostEvent event;
    EXPECT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    switch (event.type) {
      case exchange::HostEventType::kState:
        seen.push_back("state " + std::to_string(event.state));
        break;
      case exchange::HostEventType::kFrameProcessed:
        seen.push_back("frame " + std::to_string(event.frame.sequence));
        // Gives the frame's slot back to the channel; the frame's number has been noted before
        // that.
        channel->Release(event.frame);
        break;
      case exchange::HostEventType::kFrameRejected:
        seen.push_back("rejected");
        break;
      case exchange::HostEventType::kWorkerExited:
        seen.push_back("exited " + exchange::DescribeWorkerExit(event.exit));
        break;
    }
  };
  // The state that answers the resolution is taken before any frame goes in, so it is the first
  // entry of `seen`.
  next();
  for (int i = 0; i < 3; ++i) {
    exchange::FrameSlot frame;
    ASSERT_EQ(channel->AcquireSlot(&frame), 0);
    ASSERT_EQ(channel->Submit(&frame), 0);
    // One call for the processed frame and one for the state that follows it. The next frame is
    // submitted after both, which keeps the order fixed.
    next();
    next();
  }
  ASSERT_EQ(channel->EndWork(), 0);
  next();
  next();
  // For the real worker the first state is compared with itself, so it may be any; the other
  // workers must report 16. From the second entry on, all builds have to agree.
  std::string start = GetParam().path == std::string(BLUR_WORKER) ? seen[0] : "state 16";
  EXPECT_THAT(seen, testing::ElementsAre(start, "frame 1", "state 2", "frame 2", "state 2",
                                         "frame 3", "state 2", "state 32", "exited exit status 0"));
}

TEST_P(EndToEnd, ManyFramesInFlightAcrossManySizeChanges) {
  std::string error;
  exchange::HostChannel::Options options;
  // One more than the 8 frames that the loop below lets into the worker.
  options.slotsPerResolution = 9;
  auto channel = exchange::HostChannel::Create("sizes", options, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(channel->StartWorker(GetParam().path, logs_), 0) << channel->LastError();
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  const bool unchanged = GetParam().path != std::string(BLUR_WORKER);
  // What was put into a frame, kept to check it when it comes back.
  struct Sent {
    int32_t width, height;
    uint8_t seed;
  };
  std::vector<Sent> sent(1);  // by sequence number, from 1
  uint32_t received = 0;
  // Handles one event; a state is taken and ignored. The ASSERT macros return from the lambda, so
  // it must return void, and callers simply call it again until the number of frames has dropped.
  auto takeOne = [&]() {
    exchange::HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    if (event.type == exchange::HostEventType::kState) return;
    ASSERT_EQ(event.type, exchange::HostEventType::kFrameProcessed);
    const exchange::FrameSlot& frame = event.frame;
    // Counts up with each frame, so a lost, repeated or swapped frame fails at once. The same
    // number is the index into `sent`.
    ASSERT_EQ(frame.sequence, ++received);
    const Sent& expected = sent[frame.sequence];
    EXPECT_EQ(frame.width, expected.width);
    EXPECT_EQ(frame.height, expected.height);
    size_t bytes = exchange::I420FrameBytes(frame.width, frame.height);
    if (unchanged) {
      // Checks a sample of the bytes, since there are 240 frames. The step of 97 is odd and prime,
      // so the samples wander over rows and planes instead of staying in one column.
      for (size_t i = 0; i < bytes; i += 97) {
        ASSERT_EQ(frame.y[i], static_cast<uint8_t>(expected.seed + i)) << frame.sequence;
      }
    }
    ASSERT_EQ(channel->Release(frame), 0);
  };
  // Includes the smallest size, 1 x 1, and odd ones, whose chroma planes round up: 33 x 17 has
  // chroma planes of 17 x 9.
  const int32_t sizes[][2] = {{64, 48}, {33, 17}, {1, 1}, {2, 3}, {160, 90}, {7, 120}};
  for (int i = 0; i < 240; ++i) {
    if (i % 5 == 0) {
      // A new size for each five frames: 48 changes, eight times round the six sizes. Frame 35,
      // for example, gives 7 % 6 = 1 and so 33 x 17. Up to 8 frames may be under way, so frames of
      // an older size are often still in the worker when the next size is set.
      const int32_t* size = sizes[(i / 5) % 6];
      ASSERT_EQ(channel->SetResolution(size[0], size[1]), 0) << channel->LastError();
    }
    exchange::FrameSlot frame;
    int acquired;
    // A result of 1 is handled as "no slot free yet". In both cases one event is taken and the
    // acquisition tried again; any other nonzero result leaves the loop and fails below.
    while ((acquired = channel->AcquireSlot(&frame)) == 1 || channel->framesInWorker() >= 8) {
      // A slot was acquired although the worker has its 8 frames. It goes back first, because the
      // loop condition acquires another one.
      if (acquired == 0) channel->Release(frame);
      takeOne();
    }
    ASSERT_EQ(acquired, 0) << channel->LastError();
    // Wraps at 256, so frame 20 starts at 260 - 256 = 4. Neighbouring frames differ by 13 in each
    // byte, so mixed-up frames show in the pixels.
    uint8_t seed = static_cast<uint8_t>(i * 13);
    size_t bytes = exchange::I420FrameBytes(frame.width, frame.height);
    // Writing through y fills the whole frame, as the chroma planes follow the luma in the same
    // memory.
    for (size_t b = 0; b < bytes; ++b) frame.y[b] = static_cast<uint8_t>(seed + b);
    ASSERT_EQ(channel->Submit(&frame), 0);
    // Must come before the next takeOne, which looks the frame up under its sequence number.
    sent.push_back({frame.width, frame.height, seed});
  }
  while (channel->framesInWorker() > 0) takeOne();
  EXPECT_EQ(received, 240u);
  ASSERT_EQ(channel->EndWork(), 0);
  exchange::HostEvent event;
  // States that come before the exit are passed over.
  do {
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0);
  } while (event.type != exchange::HostEventType::kWorkerExited);
  EXPECT_EQ(exchange::DescribeWorkerExit(event.exit), "exit status 0");
}

TEST_P(EndToEnd, KilledHostEndsTheWorkerWithinASecond) {
  // Orphans come to this process, so the worker's exit status can be read here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The child plays the host. It reports trouble by _exit(1), never through gtest macros, which
  // would carry on the test program's work in the copy.
  pid_t hostPid = fork();
  if (hostPid == 0) {
    // The host: joins a worker, has one frame processed, says who the worker is, then waits
    // to be killed.
    close(report[0]);
    std::string error;
    auto channel = exchange::HostChannel::Create("killed", {}, &error);
    if (channel == nullptr || channel->StartWorker(GetParam().path, logs_) != 0 ||
        channel->WaitForWorker(kPatience) != 0 || channel->SetResolution(8, 8) != 0) {
      _exit(1);
    }
    exchange::FrameSlot frame;
    exchange::HostEvent event;
    if (channel->AcquireSlot(&frame) != 0 || channel->Submit(&frame) != 0) _exit(1);
    do {
      if (channel->WaitEvent(&event, kPatience) != 0) _exit(1);
    } while (event.type != exchange::HostEventType::kFrameProcessed);
    // The worker is a grandchild of the test process, which cannot learn its process id without
    // being told.
    int32_t worker = channel->workerProcessId();
    if (write(report[1], &worker, sizeof(worker)) != sizeof(worker)) _exit(1);
    for (;;) pause();
  }
  // With this copy closed, a child that fails before writing ends the pipe, and the read below
  // returns 0 instead of waiting for good.
  close(report[1]);
  int32_t worker = 0;
  ASSERT_EQ(read(report[0], &worker, sizeof(worker)), static_cast<ssize_t>(sizeof(worker)));
  close(report[0]);
  // Opened while the worker is known to be alive, so it keeps meaning this very process even if
  // the number is used again. It becomes readable when the process ends, which allows a wait with
  // a time limit.
  int watch = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(watch, 0);

  ASSERT_EQ(kill(hostPid, SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  int status = 0;
  // Collects the host. The orphaned worker then belongs to this process, as the subreaper.
  ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
  pollfd gone{watch, POLLIN, 0};
  // Waits up to kPatience and not just one second, so that a slow worker is reported with the time
  // check below rather than as one that never ended.
  ASSERT_EQ(poll(&gone, 1, kPatience), 1) << "the worker outlived its host";
  auto took = std::chrono::steady_clock::now() - killed;
  close(watch);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  // Possible because the worker was handed to this process. Status 0 shows that it ended in its
  // own orderly way, not by a signal.
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (GetParam().writesLog) {
    EXPECT_THAT(Milestones(Log()),
                testing::IsSupersetOf({" OnProcessNormalExit", " Close Quelmarditon."}));
  }
}

TEST_P(EndToEnd, ChannelNamesOfAnyBytesCreateNothingOutsideThePrivateDirectory) {
  Video video = MakeVideo(8, 6, 2);
  WriteVideo(Path("in.y4m"), video);
  std::string longest;
  // Runs through the characters from '!' to 'z', which include '/', '.' and the backslash. 207
  // bytes is the longest name accepted; the same name with one more byte is refused below with
  // exit code 2.
  for (int i = 0; i < 207; ++i) longest += static_cast<char>('!' + i % 90);
  const std::string names[] = {longest, "../../../escape/..", "/" + Path("made-here"),
                               "a/b/../c\\d e"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Finished host = Host({"--channel", name, Path("in.y4m"), Path("out.y4m")});
    EXPECT_EQ(host.exitCode, 0) << host.errors;
    EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
    // Nothing may stay behind under the private directory once a run is over.
    EXPECT_TRUE(FolderEntries(private_).empty());
    // The full list of the folder, so any extra entry fails, such as the "made-here" that one of
    // the names points at. "private" appears although SetUp does not make it.
    EXPECT_THAT(FolderEntries(root_),
                testing::ElementsAre("host-errors.txt", "in.y4m", "logs with blanks", "out.y4m",
                                     "private"));
  }
  EXPECT_FALSE(FileExists("/escape"));
  Finished tooLong = Host({"--channel", longest + "x", Path("in.y4m"), Path("bad.y4m")});
  EXPECT_EQ(tooLong.exitCode, 2);
}

TEST_P(EndToEnd, FailuresAreOneLineAndLeaveNoOutput) {
  WriteVideo(Path("in.y4m"), MakeVideo(8, 6, 2));
  WriteVideo(Path("444.y4m"), MakeVideo(8, 6, 1, "C444"));
  // The second frame lacks its marker: its pixels follow the first frame's directly.
  Video unmarked = MakeVideo(8, 6, 2);
  // The temporary stream is destroyed at the end of the statement, which closes the file before it
  // is used.
  std::ofstream(Path("unmarked.y4m"), std::ios::binary)
      << unmarked.header + "\nFRAME\n" + unmarked.frames[0] + unmarked.frames[1];
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  };
  // Exit code 2 is for an input of a kind that is not supported, 1 for a run that failed. In the
  // last two cases the second "--worker" replaces the one from StartHost.
  const Case cases[] = {
      {"not 4:2:0", {Path("444.y4m"), Path("out.y4m")}, 2, "chroma C444"},
      {"missing input", {Path("none.y4m"), Path("out.y4m")}, 1, "cannot read"},
      {"missing frame marker",
       {Path("unmarked.y4m"), Path("out.y4m")},
       1,
       "frame 1: the input has no FRAME marker where a frame should begin"},
      {"missing picture",
       {"--background", Path("none.png"), Path("in.y4m"), Path("out.y4m")},
       1,
       "cannot find the background picture"},
      {"missing worker",
       {"--worker", Path("no-worker"), Path("in.y4m"), Path("out.y4m")},
       1,
       "cannot start the worker"},
      {"worker that dies",
       {"--worker", "/bin/false", Path("in.y4m"), Path("out.y4m")},
       1,
       "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Finished host = Host(c.arguments);
    EXPECT_EQ(host.exitCode, c.exitCode);
    EXPECT_THAT(host.errors, HasSubstr(c.says));
    // Exactly one newline: the cause is told once, without further messages after it.
    EXPECT_EQ(std::count(host.errors.begin(), host.errors.end(), '\n'), 1) << host.errors;
    EXPECT_FALSE(FileExists(Path("out.y4m")));
  }
  Finished dies = Host({"--worker", "/bin/false", Path("in.y4m"), Path("out.y4m")});
  // When the worker fails, the message also tells where its log folder is.
  EXPECT_THAT(dies.errors, HasSubstr(logs_));
}

TEST_P(EndToEnd, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  // Larger than a read buffer, so that a truncated input would show.
  Video video = MakeVideo(64, 48, 3);
  WriteVideo(Path("in.y4m"), video);
  ASSERT_EQ(symlink(Path("in.y4m").c_str(), Path("link.y4m").c_str()), 0);
  ASSERT_EQ(link(Path("in.y4m").c_str(), Path("hard.y4m").c_str()), 0);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string stdinFile;
  };
  // The input and output are the same file under different names, so comparing the paths would
  // catch the first case alone. In the last one the input has no name on the command line at all.
  const Case cases[] = {
      {"the same name", {Path("in.y4m"), Path("in.y4m")}, ""},
      {"a symbolic link to the input", {Path("in.y4m"), Path("link.y4m")}, ""},
      {"a hard link of the input", {Path("hard.y4m"), Path("in.y4m")}, ""},
      {"the file on standard input", {"-", Path("link.y4m")}, Path("in.y4m")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Finished host = Host(c.arguments, c.stdinFile);
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_THAT(host.errors, HasSubstr("is the input file"));
    // Opening the output for writing with truncation before the check would already have emptied
    // the input.
    EXPECT_EQ(ReadWholeFile(Path("in.y4m")), video.Bytes());
    EXPECT_EQ(KindOf(Path("link.y4m")), S_IFLNK);
    EXPECT_THAT(Hidden(root_), testing::IsEmpty());
  }
}

TEST_P(EndToEnd, AFailedRunLeavesWhatWasThere) {
  WriteVideo(Path("in.y4m"), MakeVideo(8, 6, 2));
  std::ofstream(Path("old.y4m")) << "precious";
  std::ofstream(Path("target.y4m")) << "precious";
  ASSERT_EQ(symlink(Path("target.y4m").c_str(), Path("link.y4m").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("pipe.y4m").c_str(), 0600), 0);
  // A reader is there, so that opening the FIFO for writing does not wait.
  int reader = open(Path("pipe.y4m").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::vector<std::string> outputs = {Path("old.y4m"), Path("link.y4m"), Path("pipe.y4m")};
  // A device of its own, a null device made where only this test loses it; only root may.
  bool device = mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (device) outputs.push_back(Path("null"));
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    // /bin/false ends at once with status 1, so the run fails after blur-host has been given its
    // output.
    Finished host = Host({"--worker", "/bin/false", Path("in.y4m"), output});
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_THAT(host.errors, HasSubstr("exit status 1"));
  }
  close(reader);
  EXPECT_EQ(ReadWholeFile(Path("old.y4m")), "precious");
  // The link must still be a link and its target unchanged: a failed run may neither replace the
  // one nor write through to the other.
  EXPECT_EQ(KindOf(Path("link.y4m")), S_IFLNK);
  EXPECT_EQ(ReadWholeFile(Path("target.y4m")), "precious");
  EXPECT_EQ(KindOf(Path("pipe.y4m")), S_IFIFO);
  if (device) {
    EXPECT_EQ(KindOf(Path("null")), S_IFCHR);
  }
  EXPECT_THAT(Hidden(root_), testing::IsEmpty());
}

TEST_P(EndToEnd, ASuccessfulRunPutsTheVideoWhereTheOutputLeads) {
  Video video = MakeVideo(8, 6, 2);
  WriteVideo(Path("in.y4m"), video);
  std::ofstream(Path("old.y4m")) << "old";
  std::ofstream(Path("target.y4m")) << "old";
  ASSERT_EQ(symlink(Path("target.y4m").c_str(), Path("link.y4m").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere.y4m").c_str(), Path("dangling.y4m").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("pipe.y4m").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  int reader = open(Path("pipe.y4m").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto isTheVideo = [&](const std::string& bytes) {
    Video out;
    return ParseVideo(bytes, 8, 6, &out) && out.header == video.header && out.frames.size() == 2;
  };
  // Inherited by the blur-host processes below. The files and folders above were made under the
  // old umask; from here to the restoring call there are only EXPECT checks, so no early return
  // can leave it changed.
  mode_t before = umask(027);
  for (const char* output : {"old.y4m", "new.y4m", "link.y4m", "pipe.y4m"}) {
    SCOPED_TRACE(output);
    Finished host = Host({Path("in.y4m"), Path(output)});
    EXPECT_EQ(host.exitCode, 0) << host.errors;
  }
  struct Case {
    const char* output;
    const char* says;
  };
  // "dangling.y4m" leads to a file that does not exist, and the run must not create it. A trailing
  // slash is refused with a message of its own.
  for (const Case& c : {Case{"dangling.y4m", "does not exist"}, Case{"folder", "is a directory"},
                        Case{"folder/", "names a directory"}}) {
    SCOPED_TRACE(c.output);
    Finished host = Host({Path("in.y4m"), Path(c.output)});
    EXPECT_EQ(host.exitCode, 1);
    EXPECT_THAT(host.errors, HasSubstr(c.says));
  }
  umask(before);
  // The host has ended, and the open reader kept its bytes in the FIFO. Two frames of 8 x 6 take 2
  // x (6 + 72) = 156 bytes plus the header, so one read of 4096 gets them all.
  std::string piped(4096, '\0');
  ssize_t got = read(reader, piped.data(), piped.size());
  close(reader);
  piped.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_TRUE(isTheVideo(piped));
  EXPECT_EQ(KindOf(Path("pipe.y4m")), S_IFIFO);
  // "link.y4m" is checked by its target: the video has to arrive there.
  for (const char* output : {"old.y4m", "new.y4m", "target.y4m"}) {
    SCOPED_TRACE(output);
    EXPECT_TRUE(isTheVideo(ReadWholeFile(Path(output))));
    struct stat status;
    ASSERT_EQ(stat(Path(output).c_str(), &status), 0);
    // 0666 without the bits of 027 is 0640. This holds for old.y4m and target.y4m too, although
    // they existed before the umask was set.
    EXPECT_EQ(status.st_mode & 0777, 0640u);  // as any new file under the umask
  }
  EXPECT_EQ(KindOf(Path("link.y4m")), S_IFLNK);
  EXPECT_EQ(KindOf(Path("nowhere.y4m")), 0u);
  EXPECT_THAT(FolderEntries(Path("folder")), testing::IsEmpty());
  EXPECT_THAT(Hidden(root_), testing::IsEmpty());
}

// Under a file-size limit the output's writes are refused: one line, the temporary file gone,
// exit 1, not a death by SIGXFSZ.
TEST_P(EndToEnd, AFileSizeLimitIsAFailedWriteThatLeavesNothing) {
  WriteVideo(Path("in.y4m"), MakeVideo(64, 48, 40));  // 184 KiB of frames
  std::ofstream(Path("old.y4m")) << "precious";
  std::string errors = Path("host-errors.txt");
  // The command is put together by hand because the limit has to be set between fork and exec,
  // which StartHost has no place for. It is complete before the fork, so the child allocates
  // nothing.
  std::vector<std::string> all = {BLUR_HOST,   "-q",  "--worker",     GetParam().path,
                                  "--log-dir", logs_, Path("in.y4m"), Path("old.y4m")};
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    int quiet = open("/dev/null", O_RDONLY);
    int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 64 KiB is reached after about 14 of the 40 frames, each of 4608 bytes and its marker, so the
    // write fails in the middle of the video.
    struct rlimit limit = {64 * 1024, 64 * 1024};
    if (quiet < 0 || errorFile < 0 || dup2(quiet, 0) < 0 || dup2(errorFile, 2) < 0 ||
        setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      // _exit ends the copy without running the test program's exit handlers or flushing its
      // buffers a second time. 127 is distinct from the 1 expected of blur-host.
      _exit(127);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  Finished finished = WaitForHost(host);
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  // Compared as a whole, so it must be the only line. "File too large" is the system's text for
  // EFBIG, which a write gives at the limit when SIGXFSZ does not end the process.
  EXPECT_EQ(finished.errors, "blur-host: cannot write the output: File too large\n");
  EXPECT_EQ(ReadWholeFile(Path("old.y4m")), "precious");
  EXPECT_THAT(Hidden(root_), testing::IsEmpty());
}

// A worker that cannot take the frames' slots, under limits set before it runs: blur-host says
// why in one line and fails at once, rather than waiting for frames that never come back or
// calling the next one out of order.
TEST_P(EndToEnd, SlotsTheWorkerCannotTakeFailTheRunWithTheirCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs address space and descriptors of its own";
#endif
  // One limit, set through `variable` for the launcher, and what has to be said about it on both
  // sides.
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    int32_t side;
    const char* says;     // blur-host's line, up to the slot's number
    const char* logLine;  // in the worker's log
  };
  const bool writesLog = GetParam().writesLog;
  // A worker that writes a log needs one descriptor more for it, so the number differs by build to
  // leave the same lack in both.
  std::vector<Case> cases = {
      // The worker's event and socket, and its log if it writes one: no room for a slot.
      {"descriptors", "EXCHANGE_LIMITED_SPARE_DESCRIPTORS", writesLog ? "3" : "2", 64,
       "blur-host: the memory of frame slot 0 did not reach the worker (the worker has no free "
       "descriptor); see the worker's log in ",
       "dropped slot 0: the descriptor of its memory was lost"},
  };
  // Room for the worker and one slot of 4096 x 4096 (24 MiB), not for two. The real worker's
  // effects are started at that size too, which this leaves no room for.
  if (GetParam().path != std::string(BLUR_WORKER)) {
    // 4096 x 4096 pixels at one and a half bytes each make 24 MiB a slot, so two slots alone would
    // take the full 48.
    cases.push_back({"address space", "EXCHANGE_LIMITED_ADDRESS_MIB", "48", 4096,
                     "blur-host: the worker could not map frame slot ",
                     "cannot map it: Cannot allocate memory"});
  }
  // blur-host now starts the launcher as its worker, and the launcher learns from
  // EXCHANGE_LIMITED_PROGRAM which worker to run under the limit.
  worker_ = LIMITED_LAUNCHER;
  setenv("EXCHANGE_LIMITED_PROGRAM", GetParam().path, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteVideo(Path("in.y4m"), MakeVideo(c.side, c.side, 2));
    setenv(c.variable, c.value.c_str(), 1);
    Finished host = Host({"--in-flight", "2", Path("in.y4m"), Path("out.y4m")});
    // Cleared before the next case, so that one limit is in force at a time.
    unsetenv(c.variable);
    EXPECT_EQ(host.exitCode, 1) << host.errors;
    EXPECT_THAT(host.errors, HasSubstr(c.says));
    // Either of the two slots may be the one that does not fit, so the number is left open while
    // the cause is fixed.
    if (c.variable == std::string("EXCHANGE_LIMITED_ADDRESS_MIB")) {
      EXPECT_THAT(host.errors,
                  testing::ContainsRegex("frame slot [01] \\(Cannot allocate memory\\)"));
    }
    EXPECT_THAT(host.errors, testing::Not(HasSubstr("out of order")));
    EXPECT_FALSE(FileExists(Path("out.y4m")));
    if (writesLog) {
      const std::string log = Log();
      EXPECT_THAT(log, HasSubstr(c.logLine));
      EXPECT_THAT(log, testing::Not(HasSubstr("too large")));
    }
    std::remove(Path("in.y4m").c_str());
    // The log checks read the whole file, so the next case must not find the lines of this one.
    std::remove((logs_ + "/blur.log").c_str());
  }
  unsetenv("EXCHANGE_LIMITED_PROGRAM");
}

TEST_P(EndToEnd, AnInterruptedRunRemovesOnlyItsTemporaryFile) {
  Video video = MakeVideo(16, 8, 2);
  for (int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    std::ofstream(Path("old.y4m")) << "precious";
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the host starts; a temporary file made earlier would give no
    // event.
    ASSERT_GE(inotify_add_watch(watch, root_.c_str(), IN_CREATE), 0);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    pid_t host = StartHost({"-", Path("old.y4m")}, "/dev/fd/" + std::to_string(input[0]));
    close(input[0]);
    // One frame and no end of input: the host starts its output and is then still waiting for more
    // when the signal comes.
    std::string bytes = video.header + "\nFRAME\n" + video.frames[0];
    ASSERT_EQ(write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The signal comes once the output is being written, to its temporary file.
    bool made = false;
    while (!made) {
      pollfd ready{watch, POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, kPatience), 1) << "no temporary output was made";
      alignas(inotify_event) char events[4096];
      ssize_t length = read(watch, events, sizeof(events));
      ASSERT_GT(length, 0);
      // One read can return several events of different length. Each is a fixed part followed by
      // `len` bytes of name, padding included, so that sum leads to the next one.
      for (char* at = events; at < events + length;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // rfind with position 0 asks whether the name begins with this text. The rest of the
        // temporary name is left open.
        if (event->len > 0 && std::string(event->name).rfind(".old.y4m", 0) == 0) made = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    ASSERT_EQ(kill(host, signalNumber), 0);
    Finished finished = WaitForHost(host);
    // Closed only after the host has ended. An end of input before that could finish or fail the
    // run without the signal.
    close(input[1]);
    // 1 means that the host dealt with the signal and left by itself; a death by SIGINT would show
    // as 128 + 2 = 130.
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_THAT(finished.errors, HasSubstr("interrupted"));
    EXPECT_EQ(ReadWholeFile(Path("old.y4m")), "precious");
    EXPECT_THAT(Hidden(root_), testing::IsEmpty());
  }
}

TEST_P(EndToEnd, AWorkerKilledMidStreamIsReportedByHowItEnded) {
  Video video = MakeVideo(64, 48, 2);
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  pid_t host = StartHost({"--in-flight", "1", "-", "-"}, "/dev/fd/" + std::to_string(input[0]),
                         "/dev/fd/" + std::to_string(output[1]));
  close(input[0]);
  close(output[1]);
  std::string first = video.header + "\nFRAME\n" + video.frames[0];
  ASSERT_EQ(write(input[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The first frame comes out whole once it is back; the host then waits for the next frame of
  // its input, with no frame in the worker.
  std::string out;
  while (out.size() < first.size()) {
    char chunk[4096];
    // Asks for no more than is missing, so `out` cannot grow past the first frame and the
    // comparison below is exact.
    const ssize_t got = read(output[0], chunk, std::min(sizeof(chunk), first.size() - out.size()));
    ASSERT_GT(got, 0) << "the first frame did not come out whole";
    out.append(chunk, static_cast<size_t>(got));
  }
  ASSERT_TRUE(out == first);
  std::vector<pid_t> workers = ChildrenOf(host);
  // Checks that the process about to be killed is the worker and that the host has no other child.
  ASSERT_EQ(workers.size(), 1u);
  // Waits for the end as well, so the host cannot send the next frame to a worker that is still
  // dying.
  ASSERT_TRUE(test_support::KillAndAwaitEnd(workers[0], kPatience));
  // The next frame finds the worker dead.
  std::string second = "FRAME\n" + video.frames[1];
  ASSERT_EQ(write(input[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  close(input[1]);
  std::string rest(1 << 16, '\0');
  // Reads until the host closes its output, so that it cannot block on a full pipe before it is
  // waited for.
  while (read(output[0], rest.data(), rest.size()) > 0) {
  }
  close(output[0]);
  Finished finished = WaitForHost(host);
  EXPECT_EQ(finished.exitCode, 1);
  EXPECT_THAT(finished.errors,
              HasSubstr("the worker was killed by signal 9 (SIGKILL) before the work was done"));
  EXPECT_EQ(std::count(finished.errors.begin(), finished.errors.end(), '\n'), 1) << finished.errors;
}

TEST_P(EndToEnd, FramesKeepTheirHeaderParameters) {
  Video video = MakeVideo(16, 8, 5);
  std::string bytes = video.header + "\n";
  // One entry for each of the 5 frames. Empty ones stand between the others, so parameters that
  // slipped to a neighbouring frame would show.
  std::vector<std::string> parameters = {"", "XA=1", "Ip XB=2", "", "XC=3 XD=4"};
  for (size_t i = 0; i < video.frames.size(); ++i) {
    bytes += "FRAME" + (parameters[i].empty() ? "" : " " + parameters[i]) + "\n" + video.frames[i];
  }
  std::ofstream(Path("in.y4m"), std::ios::binary) << bytes;
  // The size change mid-stream moves frames to slots of another size.
  Finished host = Host({"--in-flight", "3", "--at", "2:size=8x4", "--at", "4:size=16x8",
                        Path("in.y4m"), Path("out.y4m")});
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  std::string out = ReadWholeFile(Path("out.y4m"));
  // Skips the stream's header line; from there on the loop walks the output frame by frame.
  size_t at = out.find('\n') + 1;
  for (size_t i = 0; i < parameters.size(); ++i) {
    std::string expected = "FRAME" + (parameters[i].empty() ? "" : " " + parameters[i]) + "\n";
    ASSERT_EQ(out.compare(at, expected.size(), expected), 0) << i << ": " << out.substr(at, 20);
    // Output frames take as many bytes as the input's, 16 x 8 x 3/2 = 192, also those from 2 on
    // that were processed at 8 x 4. A frame of another size would put the next marker in the wrong
    // place.
    at += expected.size() + video.frames[i].size();
  }
  EXPECT_EQ(at, out.size());
}

TEST_P(EndToEnd, InterlacedVideoIsRefusedAndProgressiveIsNot) {
  struct Case {
    const char* what;
    const char* filter;
    int exitCode;
  };
  // The first letter of `what` is also used to build the expected message: "top field first" gives
  // "interlaced (It: top field first".
  const Case cases[] = {
      {"top field first", "setfield=tff", 2},
      {"bottom field first", "setfield=bff", 2},
      {"progressive", "setfield=prog", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ffmpeg makes the input, so the field order is marked in the header the way a real producer
    // does it. The test needs ffmpeg on the path.
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=48x32:rate=25", "-frames:v", "3", "-vf", c.filter,
                          "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", Path("in.y4m")}),
              0);
    Finished host = Host({Path("in.y4m"), Path("out.y4m")});
    EXPECT_EQ(host.exitCode, c.exitCode) << host.errors;
    if (c.exitCode != 0) {
      EXPECT_THAT(host.errors, HasSubstr(std::string("interlaced (I") + c.what[0] + ": " + c.what));
      EXPECT_FALSE(FileExists(Path("out.y4m")));
    } else {
      Video out;
      EXPECT_TRUE(ParseVideo(ReadWholeFile(Path("out.y4m")), 48, 32, &out));
      EXPECT_EQ(out.frames.size(), 3u);
    }
  }
}

// The host API's example as the README gives it, against the real worker with its effects:
// low light on and a dark frame, whose first frame must come back brightened. Without the wait
// for the resolution, the worker could take the frame before the size that starts its effects;
// hosts run side by side so that the runs are many.
TEST(HostApiExample, TheFirstFrameComesBackProcessed) {
  constexpr int32_t kWidth = 320;
  constexpr int32_t kHeight = 240;
  constexpr uint8_t kDarkLuma = 30;
  constexpr int kHosts = 4;
  constexpr int kRunsEach = 25;
  test_support::TemporaryFolder folder;
  // Set before the threads start, since changing the environment while other threads read it is
  // not safe.
  setenv("BLUR_EXCHANGE_DIR", (folder.path() + "/private").c_str(), 1);
  const std::string logs = folder.path();
  // Shared by all host threads, hence atomic. Frames are counted rather than asserted on, so the
  // final message shows how many of the 100 runs went wrong.
  std::atomic<int> unprocessed{0};
  auto host = [&](int number) {
    for (int run = 0; run < kRunsEach; ++run) {
      std::string error;
      // A name for each thread keeps the hosts running side by side apart. The runs of one thread
      // reuse it, one after the other.
      auto channel = exchange::HostChannel::Create("my-call-" + std::to_string(number), {}, &error);
      ASSERT_NE(channel, nullptr) << error;
      ASSERT_EQ(channel->StartWorker(BLUR_WORKER, logs), 0) << channel->LastError();
      ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();

      FunctionParams settings{};
      settings.flags = kFunctionWle;
      ASSERT_EQ(channel->SetFunctionParams(settings), 0);
      // Settings first, then the size, then a wait until the size is applied: the frame submitted
      // below therefore finds the effects ready.
      ASSERT_EQ(channel->ApplyResolution(kWidth, kHeight, kPatience), StateResolutionApplied)
          << channel->LastError();

      exchange::FrameSlot frame;
      ASSERT_EQ(channel->AcquireSlot(&frame), 0);
      const size_t luma = size_t{kWidth} * kHeight;
      std::memset(frame.y, kDarkLuma, luma);
      // 128 is neutral chroma, so the picture is plain dark grey. One call fills both planes,
      // which lie one after the other: 115200 - 76800 = 38400 bytes from u on.
      std::memset(frame.u, 128, exchange::I420FrameBytes(kWidth, kHeight) - luma);
      ASSERT_EQ(channel->Submit(&frame), 0);
      exchange::HostEvent event;
      ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
      // The very next event has to be the frame: the state about the resolution was already
      // consumed by ApplyResolution.
      ASSERT_EQ(event.type, exchange::HostEventType::kFrameProcessed);
      uint64_t sum = 0;
      for (size_t i = 0; i < luma; ++i) sum += event.frame.y[i];
      // Compares sums to avoid rounding: the mean luma must be above 31, so a sum up to 31 x 76800
      // = 2380800 counts as unprocessed. The margin of 1 keeps small deviations from passing as
      // brightening.
      if (sum <= uint64_t{kDarkLuma + 1} * luma) ++unprocessed;
      ASSERT_EQ(channel->Release(event.frame), 0);

      ASSERT_EQ(channel->EndWork(), 0);
      // The worker has to be gone before the next run creates a channel of the same name.
      do {
        ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
      } while (event.type != exchange::HostEventType::kWorkerExited);
      EXPECT_EQ(DescribeWorkerExit(event.exit), "exit status 0");
    }
  };
  std::vector<std::thread> hosts;
  for (int number = 0; number < kHosts; ++number) hosts.emplace_back(host, number);
  for (std::thread& running : hosts) running.join();
  EXPECT_EQ(unprocessed.load(), 0)
      << "of " << kHosts * kRunsEach << " first frames came back unprocessed";
}

// Makes a copy of each test for each worker build. gtest builds the test's name from the returned
// text, so the names must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Workers, EndToEnd, testing::ValuesIn(kWorkers),
                         [](const testing::TestParamInfo<WorkerBuild>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
