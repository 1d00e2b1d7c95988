// The stream session in this process against real worker processes that leave frames as they
// are: the exchange's smallest worker, and the worker built with the recording effects double,
// which keeps a log. Small Y4M videos go in through files and pipes.
#include "host/stream_session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/frame_layout.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"
#include "testing/y4m_video.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kPatience = 20000;  // milliseconds; only a bound against hanging

struct WorkerBuild {
  const char* name;
  const char* path;
  bool writesLog;
};

void PrintTo(const WorkerBuild& worker, std::ostream* out) { *out << worker.name; }

const WorkerBuild kWorkers[] = {
    {"SmallestWorker", EXCHANGE_TEST_WORKER, false},
    {"WorkerWithRecordingEffects", BLUR_WORKER_TEST, true},
};

using test_support::FileExists;
using test_support::ReadWholeFile;
using test_support::Video;

// A Y4M video of seeded random frames, some frame headers with parameters of their own.
Video MakeVideo(int32_t width, int32_t height, int count, const std::string& chroma = "C420jpeg") {
  return test_support::MakeVideo(width, height, count, chroma,
                                 test_support::FrameParameters::kEveryThird);
}

// Splits the bytes of a video made like `like` (same frame headers) into its frames.
std::vector<std::string> FramesOf(const std::string& bytes, const Video& like) {
  std::vector<std::string> frames;
  size_t at = like.header.size() + 1;
  for (size_t i = 0; i < like.frames.size() && at < bytes.size(); ++i) {
    at += like.frameHeaders[i].size();
    frames.push_back(bytes.substr(at, like.frames[i].size()));
    at += like.frames[i].size();
  }
  return frames;
}

// The children of this process that still run.
std::vector<pid_t> RunningChildren() {
  return test_support::ChildrenOf(getpid(), test_support::Zombies::kLeftOut);
}

// The lines of the worker's log that say which settings it applied, in order.
std::vector<std::string> SettingsLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" blur = ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class StreamSessionTest : public ::testing::TestWithParam<WorkerBuild> {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    root_ = folder_->path();
    logs_ = root_ + "/logs";
    setenv("BLUR_EXCHANGE_DIR", (root_ + "/private").c_str(), 1);
  }
  void TearDown() override {
    if (folder_) {
      ASSERT_TRUE(folder_->Remove()) << root_;
    }
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Log() const { return ReadWholeFile(logs_ + "/blur.log"); }

  // Options as blur-host's command line gives them, with the worker under test.
  HostOptions Options(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"blur-host",     "-q",        "--worker",
                                    GetParam().path, "--log-dir", logs_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    HostOptions options;
    std::string error;
    EXPECT_EQ(ParseHostOptions(static_cast<int>(argv.size()), argv.data(), &options, &error), 0)
        << error;
    return options;
  }

  void WriteVideo(const std::string& path, const Video& video) {
    std::ofstream(path, std::ios::binary) << video.Bytes();
  }

  std::unique_ptr<test_support::TemporaryFolder> folder_;
  std::string root_;
  std::string logs_;
  volatile sig_atomic_t interrupted_ = 0;
};

TEST_P(StreamSessionTest, FramesComeOutWithTheirSizesAndHeaders) {
  Video video = MakeVideo(35, 21, 7);
  WriteVideo(Path("in.y4m"), video);
  HostOptions options = Options({"--in-flight", "3", Path("in.y4m"), Path("out.y4m")});
  StreamSession session(options, &interrupted_);
  ASSERT_TRUE(session.Run()) << session.failure().text;
  EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
  const StreamStatistics& statistics = session.statistics();
  EXPECT_EQ(statistics.frames(), 7);
  EXPECT_EQ(statistics.StateCounts(), "states 2:7 16:1 32:1");
  EXPECT_THAT(statistics.Summary(), HasSubstr("7 frames in "));
  EXPECT_THAT(statistics.Summary(), HasSubstr(", states 2:7 16:1 32:1, worker exit status 0"));
}

// The log tells what the user's pictures and settings are; a folder the user made keeps the mode
// given to it.
TEST_P(StreamSessionTest, MakesAMissingLogFolderForTheUserAloneAndLeavesAnExistingOneBe) {
  Video video = MakeVideo(35, 21, 2);
  WriteVideo(Path("in.y4m"), video);
  const std::string shared = Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  for (const std::string& folder : {logs_, shared}) {
    HostOptions options = Options({Path("in.y4m"), Path("out.y4m")});
    options.logDirectory = folder;
    StreamSession session(options, &interrupted_);
    ASSERT_TRUE(session.Run()) << session.failure().text;
  }
  struct stat made {};
  ASSERT_EQ(stat(logs_.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  struct stat kept {};
  ASSERT_EQ(stat(shared.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
}

TEST_P(StreamSessionTest, TheScheduleChangesSizeAndSettingsBeforeItsFrames) {
  Video video = MakeVideo(35, 21, 12);
  WriteVideo(Path("in.y4m"), video);
  HostOptions options =
      Options({"--at", "4:size=20x11,blur=on", "--at", "8:size=35x21,blur=off,beauty=10,20,30",
               "--at", "10:wle=on", Path("in.y4m"), Path("out.y4m")});
  StreamSession session(options, &interrupted_);
  ASSERT_TRUE(session.Run()) << session.failure().text;
  std::vector<std::string> out = FramesOf(ReadWholeFile(Path("out.y4m")), video);
  ASSERT_EQ(out.size(), 12u);
  // At the input's size frames come back untouched; at 20x11 they went down and back up.
  for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) EXPECT_EQ(out[i], video.frames[i]) << i;
  for (int i : {4, 5, 6, 7}) EXPECT_NE(out[i], video.frames[i]) << i;
  // The first size and two changes of it, each applied by the worker.
  EXPECT_EQ(session.statistics().StateCount(StateResolutionApplied), 3);
  EXPECT_EQ(session.statistics().StateCount(StateFrameProcessed), 12);
  if (GetParam().writesLog) {
    std::string log = Log();
    EXPECT_EQ(Occurrences(log, " UpdateResolution."), 3u) << log;
    // The first settings, then one change for each frame that has some.
    EXPECT_THAT(SettingsLines(log),
                ElementsAre("blur = 0 facebeauty = 0 wlen = 0", "blur = 1 facebeauty = 0 wlen = 0",
                            "blur = 0 facebeauty = 1 wlen = 0", "blur = 0 facebeauty = 1 wlen = 1"))
        << log;
  }
}

TEST_P(StreamSessionTest, ABackgroundPictureReachesTheWorker) {
  Video video = MakeVideo(16, 8, 4);
  WriteVideo(Path("in.y4m"), video);
  // A PNG's first bytes and no picture after them: the worker tries it, says so in its log, and
  // leaves frames as they are.
  std::ofstream(Path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\ntext";
  HostOptions options = Options(
      {"--blur", "--at", "2:background=" + Path("broken.png"), Path("in.y4m"), Path("out.y4m")});
  StreamSession session(options, &interrupted_);
  ASSERT_TRUE(session.Run()) << session.failure().text;
  EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
  if (GetParam().writesLog) {
    std::string log = Log();
    EXPECT_EQ(Occurrences(log, " UpdateFunction."), 2u) << log;
    EXPECT_THAT(log, HasSubstr(" libpng: Read Error")) << log;
  }
}

// Up to `size` bytes from `descriptor`, waiting at most `patience` milliseconds for each part.
std::string ReadWithin(int descriptor, size_t size, int patience) {
  std::string bytes;
  while (bytes.size() < size) {
    pollfd watched{descriptor, POLLIN, 0};
    if (poll(&watched, 1, patience) <= 0) break;
    char chunk[1 << 16];
    ssize_t got = read(descriptor, chunk, std::min(sizeof(chunk), size - bytes.size()));
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

// The ends of the pipe and the FIFO that a session on another thread reads and writes.
struct SessionPipes {
  int input[2] = {-1, -1};
  int output = -1;
  int outputWriter = -1;  // holds the FIFO open until the session has opened it

  // The input pipe, and the FIFO `fifo` made and opened at both ends before the session opens
  // it (which would wait for a reader), so that the first read waits for its data instead of
  // finding no writer.
  testing::AssertionResult Open(const std::string& fifo) {
    if (pipe2(input, O_CLOEXEC) != 0) return testing::AssertionFailure() << "no pipe";
    if (mkfifo(fifo.c_str(), 0600) != 0) return testing::AssertionFailure() << "no FIFO " << fifo;
    output = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (output < 0) return testing::AssertionFailure() << "cannot read " << fifo;
    outputWriter = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (outputWriter < 0) return testing::AssertionFailure() << "cannot write " << fifo;
    // Reads wait for their data from here on.
    if (fcntl(output, F_SETFL, 0) != 0) return testing::AssertionFailure() << "fcntl " << fifo;
    return testing::AssertionSuccess();
  }
  // The input as the session names it.
  std::string InputPath() const { return "/dev/fd/" + std::to_string(input[0]); }

  ~SessionPipes() {
    CloseEnds();
    if (input[0] >= 0) close(input[0]);
  }
  // What the test holds of the input and the output, so that the session ends.
  void CloseEnds() {
    for (int* end : {&input[1], &output, &outputWriter}) {
      if (*end >= 0) close(*end);
      *end = -1;
    }
  }
};

// Runs `work` on a thread that has ended before the object goes, whatever the test found.
class SessionThread {
 public:
  SessionThread(SessionPipes* pipes, std::function<void()> work)
      : pipes_(pipes), thread_(std::move(work)) {}
  ~SessionThread() {
    if (!thread_.joinable()) return;
    pipes_->CloseEnds();
    thread_.join();
  }
  void Join() { thread_.join(); }

 private:
  SessionPipes* pipes_;
  std::thread thread_;
};

TEST_P(StreamSessionTest, AWorkerKilledMidStreamIsReportedByHowItEnded) {
  signal(SIGPIPE, SIG_IGN);
  Video video = MakeVideo(64, 48, 2);
  SessionPipes pipes;
  ASSERT_TRUE(pipes.Open(Path("out.y4m")));
  HostOptions options = Options({"--in-flight", "1", pipes.InputPath(), Path("out.y4m")});
  StreamSession session(options, &interrupted_);
  bool ran = true;
  SessionThread running(&pipes, [&] { ran = session.Run(); });

  std::string first = video.header + "\n" + video.frameHeaders[0] + video.frames[0];
  ASSERT_EQ(write(pipes.input[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The first frame comes out once it is back; the session then waits for the next frame of
  // its input, with no frame in the worker.
  std::string out = ReadWithin(pipes.output, first.size(), kPatience);
  ASSERT_EQ(out.size(), first.size());
  ASSERT_TRUE(out == first);
  close(pipes.outputWriter);
  pipes.outputWriter = -1;
  std::vector<pid_t> workers = RunningChildren();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_TRUE(test_support::KillAndAwaitEnd(workers[0], kPatience));
  // The next frame finds the worker dead.
  std::string second = video.frameHeaders[1] + video.frames[1];
  ASSERT_EQ(write(pipes.input[1], second.data(), second.size()),
            static_cast<ssize_t>(second.size()));
  close(pipes.input[1]);
  pipes.input[1] = -1;
  std::string rest(1 << 16, '\0');
  while (read(pipes.output, rest.data(), rest.size()) > 0) {
  }
  running.Join();

  EXPECT_FALSE(ran);
  EXPECT_EQ(session.failure().code, kExitFailure);
  EXPECT_EQ(session.failure().text,
            "the worker was killed by signal 9 (SIGKILL) before the work was done; "
            "see the worker's log in " +
                logs_);
  EXPECT_EQ(session.statistics().frames(), 1);
}

// A session whose worker hands the first frame back and is then stopped (SIGSTOP: alive, and
// never answers again) before the second frame goes in.
class StoppedWorkerTest : public StreamSessionTest {
 protected:
  // Runs the session to its end; `whileStopped` gets the worker and the end of the input
  // pipe that the test holds, once the worker is stopped and the second frame is in the pipe.
  void RunWithStoppedWorker(const std::function<void(pid_t, int)>& whileStopped) {
    signal(SIGPIPE, SIG_IGN);
    Video video = MakeVideo(64, 48, 2);
    SessionPipes pipes;
    ASSERT_TRUE(pipes.Open(Path("out.y4m")));
    HostOptions options = Options({"--in-flight", "1", pipes.InputPath(), Path("out.y4m")});
    session_ = std::make_unique<StreamSession>(options, &interrupted_);
    SessionThread running(&pipes, [&] { ran_ = session_->Run(); });

    std::string first = video.header + "\n" + video.frameHeaders[0] + video.frames[0];
    ASSERT_EQ(write(pipes.input[1], first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    // The first frame is out whole before the worker is stopped.
    std::string out = ReadWithin(pipes.output, first.size(), kPatience);
    ASSERT_EQ(out.size(), first.size());
    close(pipes.outputWriter);
    pipes.outputWriter = -1;
    std::vector<pid_t> workers = RunningChildren();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
    // The stop is seen and left for whoever waits for the worker.
    siginfo_t stopped{};
    ASSERT_EQ(waitid(P_PID, workers[0], &stopped, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(stopped.si_code, CLD_STOPPED);
    std::string second = video.frameHeaders[1] + video.frames[1];
    ASSERT_EQ(write(pipes.input[1], second.data(), second.size()),
              static_cast<ssize_t>(second.size()));
    close(pipes.input[1]);
    pipes.input[1] = -1;
    whileStopped(workers[0], pipes.input[0]);
    std::string rest(1 << 16, '\0');
    while (read(pipes.output, rest.data(), rest.size()) > 0) {
    }
    running.Join();
  }

  std::unique_ptr<StreamSession> session_;
  bool ran_ = true;
};

// Alive but stuck: the worker is ended by the session, which says so, and is gone by the time
// the run returns.
TEST_P(StoppedWorkerTest, IsEndedAndReportedAsStuck) {
  RunWithStoppedWorker([](pid_t, int) {});
  EXPECT_FALSE(ran_);
  EXPECT_EQ(session_->failure().code, kExitFailure);
  EXPECT_EQ(session_->failure().text,
            "the worker was stopped (by a signal or a debugger) but did not hand a frame back "
            "within 10 s, so blur-host ended it; see the worker's log in " +
                logs_);
  EXPECT_EQ(session_->statistics().frames(), 1);
  EXPECT_THAT(test_support::ChildrenOf(getpid(), test_support::Zombies::kCounted),
              ::testing::IsEmpty());
}

// Killed while the session waits for the second frame: that it died, and how, is the news.
TEST_P(StoppedWorkerTest, KilledWhileTheSessionWaitsForAFrameIsReportedByHowItEnded) {
  RunWithStoppedWorker([](pid_t worker, int input) {
    // Once the pipe is empty the session has read the second frame, which it hands over at
    // once; a kill just before the hand-over ends the same way.
    int unread = 1;
    for (int waited = 0; waited < kPatience && ioctl(input, FIONREAD, &unread) == 0 && unread > 0;
         ++waited) {
      poll(nullptr, 0, 1);
    }
    ASSERT_EQ(unread, 0) << "the session never read the second frame";
    ASSERT_TRUE(test_support::KillAndAwaitEnd(worker, kPatience));
  });
  EXPECT_FALSE(ran_);
  EXPECT_EQ(session_->failure().text,
            "the worker was killed by signal 9 (SIGKILL) before the work was done; "
            "see the worker's log in " +
                logs_);
  EXPECT_EQ(session_->statistics().frames(), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, StoppedWorkerTest, testing::ValuesIn(kWorkers),
                         [](const testing::TestParamInfo<WorkerBuild>& info) {
                           return std::string(info.param.name);
                         });

// A live source: each frame comes only once the one before it has come out, as a camera's
// frames come a frame period apart while the worker takes a fraction of one. A session that
// waited for the next frame before it wrote out the finished one would wait for ever.
TEST_P(StreamSessionTest, ALiveSourceGetsEachFrameOutBeforeItsNextFrameComes) {
  signal(SIGPIPE, SIG_IGN);
  Video video = MakeVideo(64, 48, 6);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"frames in flight by default", {}},
      {"one frame in flight", {"--in-flight", "1"}},
      {"three frames in flight", {"--in-flight", "3"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Path("out-" + std::to_string(number++) + ".y4m");
    SessionPipes pipes;
    ASSERT_TRUE(pipes.Open(output));
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(pipes.InputPath());
    arguments.push_back(output);
    HostOptions options = Options(arguments);
    StreamSession session(options, &interrupted_);
    bool ran = false;
    SessionThread running(&pipes, [&] { ran = session.Run(); });

    for (size_t i = 0; i < video.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      std::string frame = video.frameHeaders[i] + video.frames[i];
      if (i == 0) frame = video.header + "\n" + frame;
      ASSERT_EQ(write(pipes.input[1], frame.data(), frame.size()),
                static_cast<ssize_t>(frame.size()));
      // The frame comes back unchanged, with its header, before the next one is sent.
      std::string out = ReadWithin(pipes.output, frame.size(), kPatience);
      ASSERT_EQ(out.size(), frame.size());
      ASSERT_TRUE(out == frame);
      if (i == 0) {
        close(pipes.outputWriter);  // the session has the FIFO open now
        pipes.outputWriter = -1;
      }
    }
    close(pipes.input[1]);
    pipes.input[1] = -1;
    EXPECT_EQ(ReadWithin(pipes.output, 1, kPatience), "");
    running.Join();
    EXPECT_TRUE(ran) << session.failure().text;
    EXPECT_EQ(session.statistics().frames(), static_cast<int64_t>(video.frames.size()));
  }
}

TEST_P(StreamSessionTest, FailuresSayWhyAndLeaveNoOutput) {
  WriteVideo(Path("in.y4m"), MakeVideo(8, 6, 2));
  WriteVideo(Path("444.y4m"), MakeVideo(8, 6, 1, "C444"));
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool interrupted;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"a worker that ends before it joins",
       {"--worker", "/bin/false", Path("in.y4m"), Path("out.y4m")},
       false,
       kExitFailure,
       "the worker ended with exit status 1 before it joined the channel; see the worker's log "
       "in " +
           logs_},
      {"interrupted", {Path("in.y4m"), Path("out.y4m")}, true, kExitFailure, "interrupted"},
      {"not 4:2:0", {Path("444.y4m"), Path("out.y4m")}, false, kExitUsage, "chroma C444"},
      {"a missing picture",
       {"--at", "1:background=" + Path("none.png"), Path("in.y4m"), Path("out.y4m")},
       false,
       kExitFailure,
       "cannot find the background picture " + Path("none.png")},
      {"a video as the picture",
       {"--background", Path("444.y4m"), Path("in.y4m"), Path("out.y4m")},
       false,
       kExitFailure,
       "the background picture " + Path("444.y4m") + " is not a PNG or JPEG file"},
      {"a video as a later picture",
       {"--at", "1:background=" + Path("444.y4m"), Path("in.y4m"), Path("out.y4m")},
       false,
       kExitFailure,
       "the background picture " + Path("444.y4m") + " is not a PNG or JPEG file"},
      {"a picture of one byte",
       {"--background", Path("one-byte.jpg"), Path("in.y4m"), Path("out.y4m")},
       false,
       kExitFailure,
       "the background picture " + Path("one-byte.jpg") + " is not a PNG or JPEG file"},
  };
  std::ofstream(Path("one-byte.jpg"), std::ios::binary) << '\xff';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostOptions options = Options(c.arguments);
    interrupted_ = c.interrupted ? 1 : 0;
    StreamSession session(options, &interrupted_);
    EXPECT_FALSE(session.Run());
    EXPECT_EQ(session.failure().code, c.code);
    EXPECT_THAT(session.failure().text, HasSubstr(c.says));
    EXPECT_FALSE(FileExists(Path("out.y4m")));
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, StreamSessionTest, testing::ValuesIn(kWorkers),
                         [](const testing::TestParamInfo<WorkerBuild>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace host
