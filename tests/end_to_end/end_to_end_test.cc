// blur-host, the exchange and a worker as real processes: video files in and out, the
// worker's log, states through the host side, a host killed under the worker, channel names.
// Each worker build runs every test it can: the exchange's smallest worker, the worker built
// with the recording effects double, and the real blur-worker.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;

constexpr int kPatience = 20000;  // milliseconds; only a bound against hanging

struct WorkerBuild {
  const char* name;
  const char* path;
  bool writesLog;  // the full worker, with its blur.log
};

void PrintTo(const WorkerBuild& worker, std::ostream* out) { *out << worker.name; }

const WorkerBuild kWorkers[] = {
    {"SmallestWorker", EXCHANGE_TEST_WORKER, false},
    {"WorkerWithRecordingEffects", BLUR_WORKER_TEST, true},
    {"RealWorker", BLUR_WORKER, true},
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Video {
  std::string header;
  int32_t width;
  int32_t height;
  std::vector<std::string> frames;
  std::string Bytes() const {
    std::string bytes = header + "\n";
    for (const std::string& frame : frames) bytes += "FRAME\n" + frame;
    return bytes;
  }
};

Video MakeVideo(int32_t width, int32_t height, int count, const std::string& chroma = "C420jpeg") {
  Video video{"YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                  " F25:1 Ip A1:1" + (chroma.empty() ? "" : " " + chroma),
              width,
              height,
              {}};
  std::mt19937 random(1234);
  for (int i = 0; i < count; ++i) {
    std::string frame(exchange::I420FrameBytes(width, height), '\0');
    for (char& byte : frame) byte = static_cast<char>(random() & 0xff);
    video.frames.push_back(frame);
  }
  return video;
}

// Splits a Y4M file into its header and frames, checking every frame's size.
bool ParseVideo(const std::string& bytes, int32_t width, int32_t height, Video* video) {
  size_t end = bytes.find('\n');
  if (end == std::string::npos) return false;
  video->header = bytes.substr(0, end);
  video->frames.clear();
  size_t frameBytes = exchange::I420FrameBytes(width, height);
  size_t position = end + 1;
  while (position < bytes.size()) {
    if (bytes.compare(position, 6, "FRAME\n") != 0) return false;
    position += 6;
    if (position + frameBytes > bytes.size()) return false;
    video->frames.push_back(bytes.substr(position, frameBytes));
    position += frameBytes;
  }
  return true;
}

struct Finished {
  int exitCode = -1;
  std::string errors;
};

class EndToEnd : public ::testing::TestWithParam<WorkerBuild> {
 protected:
  void SetUp() override {
    if (GetParam().path[0] == '\0') GTEST_SKIP() << GetParam().name << " is not built";
    char root[] = "/tmp/blur-end-to-end-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    root_ = root;
    private_ = root_ + "/private";
    logs_ = root_ + "/logs with blanks";
    ASSERT_EQ(mkdir(logs_.c_str(), 0700), 0);
    setenv("BLUR_EXCHANGE_DIR", private_.c_str(), 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Log() const { return ReadFile(logs_ + "/blur.log"); }

  // Runs blur-host with the worker under test; standard input from `input` unless empty.
  Finished Host(std::vector<std::string> arguments, const std::string& stdinFile = "",
                const std::string& stdoutFile = "") {
    std::vector<std::string> all = {BLUR_HOST,       "-q",        "--worker",
                                    GetParam().path, "--log-dir", logs_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string errors = Path("host-errors.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
    if (!stdoutFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    Finished finished;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return finished;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished.errors = ReadFile(errors);
    return finished;
  }

  void WriteVideo(const std::string& path, const Video& video) {
    std::ofstream out(path, std::ios::binary);
    out << video.Bytes();
  }

  std::string root_;
  std::string private_;
  std::string logs_;
};

// Texts of the worker's log lines that matter here, in the order they came.
std::vector<std::string> Milestones(const std::string& log) {
  const char* wanted[] = {" UpdateResolution.", " UpdateFunction.",
                          " process fps=", " OnProcessNormalExit", " Close Quelmarditon."};
  std::vector<std::string> seen;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* text : wanted) {
      if (line.find(text) != std::string::npos && (seen.empty() || seen.back() != text)) {
        seen.push_back(text);
      }
    }
  }
  return seen;
}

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
    EXPECT_EQ(ReadFile(Path("out.y4m")), video.Bytes());
  } else {
    Video out;
    ASSERT_TRUE(ParseVideo(ReadFile(Path("out.y4m")), 35, 21, &out));
    EXPECT_EQ(out.header, video.header);
    EXPECT_EQ(out.frames.size(), 12u);
  }
}

TEST_P(EndToEnd, StandardInputAndOutputWork) {
  Video video = MakeVideo(16, 8, 3, "");
  WriteVideo(Path("in.y4m"), video);
  Finished host = Host({"-", "-"}, Path("in.y4m"), Path("out.y4m"));
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  Video out;
  ASSERT_TRUE(ParseVideo(ReadFile(Path("out.y4m")), 16, 8, &out));
  EXPECT_EQ(out.frames.size(), 3u);
}

TEST_P(EndToEnd, SettingsAndSizeChangeMidStream) {
  Video video = MakeVideo(35, 21, 12);
  WriteVideo(Path("in.y4m"), video);
  std::string picture = std::string(BLUR_TEST_PICTURES_DIR) + "/chelsea.png";
  Finished host = Host({"--at", "4:size=20x11", "--at", "6:blur=on,beauty=10,20,30", "--at",
                        "7:background=" + picture, "--at", "8:size=35x21,blur=off,background=off",
                        "--snapshot", "5:" + Path("five.png"), Path("in.y4m"), Path("out.y4m")});
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  Video out;
  ASSERT_TRUE(ParseVideo(ReadFile(Path("out.y4m")), 35, 21, &out));
  ASSERT_EQ(out.frames.size(), 12u);
  EXPECT_EQ(out.header, video.header);
  if (GetParam().path != std::string(BLUR_WORKER)) {
    // At the input's size frames are untouched; at 20x11 they went down and back up.
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) EXPECT_EQ(out.frames[i], video.frames[i]) << i;
    for (int i : {4, 5, 6, 7}) EXPECT_NE(out.frames[i], video.frames[i]) << i;
  }
  std::string png = ReadFile(Path("five.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // IHDR: the two frames side by side.
  auto word = [&](size_t at) {
    return (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) |
           uint8_t(png[at + 3]);
  };
  EXPECT_EQ(word(16), 70u);
  EXPECT_EQ(word(20), 21u);
  if (GetParam().writesLog) {
    std::string log = Log();
    size_t resolutions = 0;
    for (size_t at = log.find(" UpdateResolution."); at != std::string::npos;
         at = log.find(" UpdateResolution.", at + 1)) {
      ++resolutions;
    }
    EXPECT_EQ(resolutions, 3u) << log;
    EXPECT_THAT(log, HasSubstr(" blur = 1 facebeauty = 1 wlen = 0"));
    EXPECT_THAT(log, HasSubstr(" blur = 0 facebeauty = 1 wlen = 0"));
  }
}

TEST_P(EndToEnd, WorkerLogsItsWorkInOrder) {
  if (!GetParam().writesLog) GTEST_SKIP() << "this worker keeps no log";
  // The frame-rate line needs frames on both sides of a second, so the video comes through a
  // pipe in two halves with a pause between them: that pause is the point, not a wait.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  Video video = MakeVideo(32, 18, 20);
  std::string bytes = video.Bytes();
  pid_t writer = fork();
  if (writer == 0) {
    size_t half = bytes.size() / 2;
    close(pipeEnds[0]);
    if (write(pipeEnds[1], bytes.data(), half) != static_cast<ssize_t>(half)) _exit(1);
    usleep(1200 * 1000);
    size_t rest = bytes.size() - half;
    if (write(pipeEnds[1], bytes.data() + half, rest) != static_cast<ssize_t>(rest)) _exit(1);
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string input = "/dev/fd/" + std::to_string(pipeEnds[0]);
  Finished host = Host({"--blur", "-", Path("out.y4m")}, input);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_EQ(host.exitCode, 0) << host.errors;
  std::string log = Log();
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
  auto next = [&]() {
    exchange::HostEvent event;
    EXPECT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    switch (event.type) {
      case exchange::HostEventType::kState:
        seen.push_back("state " + std::to_string(event.state));
        break;
      case exchange::HostEventType::kFrameProcessed:
        seen.push_back("frame " + std::to_string(event.frame.sequence));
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
  next();
  for (int i = 0; i < 3; ++i) {
    exchange::FrameSlot frame;
    ASSERT_EQ(channel->AcquireSlot(&frame), 0);
    ASSERT_EQ(channel->Submit(&frame), 0);
    next();
    next();
  }
  ASSERT_EQ(channel->EndWork(), 0);
  next();
  next();
  std::string start = GetParam().path == std::string(BLUR_WORKER) ? seen[0] : "state 16";
  EXPECT_THAT(seen, testing::ElementsAre(start, "frame 1", "state 2", "frame 2", "state 2",
                                         "frame 3", "state 2", "state 32", "exited exit status 0"));
}

TEST_P(EndToEnd, ManyFramesInFlightAcrossManySizeChanges) {
  std::string error;
  exchange::HostChannel::Options options;
  options.slotsPerResolution = 9;
  auto channel = exchange::HostChannel::Create("sizes", options, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(channel->StartWorker(GetParam().path, logs_), 0) << channel->LastError();
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  const bool unchanged = GetParam().path != std::string(BLUR_WORKER);
  struct Sent {
    int32_t width, height;
    uint8_t seed;
  };
  std::vector<Sent> sent(1);  // by sequence number, from 1
  uint32_t received = 0;
  auto takeOne = [&]() {
    exchange::HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    if (event.type == exchange::HostEventType::kState) return;
    ASSERT_EQ(event.type, exchange::HostEventType::kFrameProcessed);
    const exchange::FrameSlot& frame = event.frame;
    ASSERT_EQ(frame.sequence, ++received);
    const Sent& expected = sent[frame.sequence];
    EXPECT_EQ(frame.width, expected.width);
    EXPECT_EQ(frame.height, expected.height);
    size_t bytes = exchange::I420FrameBytes(frame.width, frame.height);
    if (unchanged) {
      for (size_t i = 0; i < bytes; i += 97) {
        ASSERT_EQ(frame.y[i], static_cast<uint8_t>(expected.seed + i)) << frame.sequence;
      }
    }
    ASSERT_EQ(channel->Release(frame), 0);
  };
  const int32_t sizes[][2] = {{64, 48}, {33, 17}, {1, 1}, {2, 3}, {160, 90}, {7, 120}};
  for (int i = 0; i < 240; ++i) {
    if (i % 5 == 0) {
      const int32_t* size = sizes[(i / 5) % 6];
      ASSERT_EQ(channel->SetResolution(size[0], size[1]), 0) << channel->LastError();
    }
    exchange::FrameSlot frame;
    int acquired;
    while ((acquired = channel->AcquireSlot(&frame)) == 1 || channel->framesInWorker() >= 8) {
      if (acquired == 0) channel->Release(frame);
      takeOne();
    }
    ASSERT_EQ(acquired, 0) << channel->LastError();
    uint8_t seed = static_cast<uint8_t>(i * 13);
    size_t bytes = exchange::I420FrameBytes(frame.width, frame.height);
    for (size_t b = 0; b < bytes; ++b) frame.y[b] = static_cast<uint8_t>(seed + b);
    ASSERT_EQ(channel->Submit(&frame), 0);
    sent.push_back({frame.width, frame.height, seed});
  }
  while (channel->framesInWorker() > 0) takeOne();
  EXPECT_EQ(received, 240u);
  ASSERT_EQ(channel->EndWork(), 0);
  exchange::HostEvent event;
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
    int32_t worker = channel->workerProcessId();
    if (write(report[1], &worker, sizeof(worker)) != sizeof(worker)) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  int32_t worker = 0;
  ASSERT_EQ(read(report[0], &worker, sizeof(worker)), static_cast<ssize_t>(sizeof(worker)));
  close(report[0]);
  int watch = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(watch, 0);

  ASSERT_EQ(kill(hostPid, SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
  pollfd gone{watch, POLLIN, 0};
  ASSERT_EQ(poll(&gone, 1, kPatience), 1) << "the worker outlived its host";
  auto took = std::chrono::steady_clock::now() - killed;
  close(watch);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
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
  for (int i = 0; i < 207; ++i) longest += static_cast<char>('!' + i % 90);
  const std::string names[] = {longest, "../../../escape/..", "/" + Path("made-here"),
                               "a/b/../c\\d e"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Finished host = Host({"--channel", name, Path("in.y4m"), Path("out.y4m")});
    EXPECT_EQ(host.exitCode, 0) << host.errors;
    EXPECT_EQ(ReadFile(Path("out.y4m")), video.Bytes());
    EXPECT_TRUE(Entries(private_).empty());
    EXPECT_THAT(Entries(root_), testing::ElementsAre("host-errors.txt", "in.y4m",
                                                     "logs with blanks", "out.y4m", "private"));
  }
  EXPECT_FALSE(Exists("/escape"));
  Finished tooLong = Host({"--channel", longest + "x", Path("in.y4m"), Path("bad.y4m")});
  EXPECT_EQ(tooLong.exitCode, 2);
}

TEST_P(EndToEnd, FailuresAreOneLineAndLeaveNoOutput) {
  WriteVideo(Path("in.y4m"), MakeVideo(8, 6, 2));
  WriteVideo(Path("444.y4m"), MakeVideo(8, 6, 1, "C444"));
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"not 4:2:0", {Path("444.y4m"), Path("out.y4m")}, 2, "chroma C444"},
      {"missing input", {Path("none.y4m"), Path("out.y4m")}, 1, "cannot read"},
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
    EXPECT_EQ(std::count(host.errors.begin(), host.errors.end(), '\n'), 1) << host.errors;
    EXPECT_FALSE(Exists(Path("out.y4m")));
  }
  Finished dies = Host({"--worker", "/bin/false", Path("in.y4m"), Path("out.y4m")});
  EXPECT_THAT(dies.errors, HasSubstr(logs_));
}

INSTANTIATE_TEST_SUITE_P(Workers, EndToEnd, testing::ValuesIn(kWorkers),
                         [](const testing::TestParamInfo<WorkerBuild>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
