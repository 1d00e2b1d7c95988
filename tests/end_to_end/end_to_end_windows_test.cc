// blur-host.exe, the Windows exchange and a worker as real processes under Windows (Wine):
// video files and anonymous pipes in binary mode, settings and sizes changing mid-stream, the
// worker's log in a folder with blanks and a non-ASCII letter, a host killed under the worker
// and a worker killed under the host. Each worker build runs every test: the exchange's
// smallest worker, the worker built with the recording effects double, and the real
// blur-worker.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temporary_folder.h"
#include "testing/y4m_video.h"
#include "tests/end_to_end/shared_cases.h"
#include "tests/end_to_end/worker_builds.h"

namespace {

using test_support::MakeVideo;
using test_support::ReadWholeFile;
using test_support::Video;
using ::testing::HasSubstr;

constexpr DWORD kPatience = 20000;  // milliseconds; only a bound against hanging

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset(other.handle_);
      other.handle_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

std::wstring Wide(const std::string& text) {
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// One argument as CommandLineToArgvW gives it back.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// A handle of the test's that a child inherits as one of its standard handles.
Handle Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS));
  return Handle(copy);
}

Handle OpenForChild(const std::string& path, bool writing) {
  SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
  return Handle(CreateFileW(Wide(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                            writing ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr));
}

// An anonymous pipe whose one end a child inherits; the test keeps the other.
struct Pipe {
  Handle read;
  Handle write;
};
Pipe MakePipe() {
  HANDLE read = nullptr, write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 20));
  return Pipe{Handle(read), Handle(write)};
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 16));
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return false;
    done += written;
  }
  return true;
}

// Reads until `count` bytes have come; false if the pipe ended before.
bool ReadAtLeast(HANDLE file, size_t count) {
  std::string bytes;
  char buffer[1 << 16];
  while (bytes.size() < count) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr) || read == 0) return false;
    bytes.append(buffer, read);
  }
  return true;
}

std::string ReadToEnd(HANDLE file) {
  std::string bytes;
  char buffer[1 << 16];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

// The processes whose parent is `parent`.
std::vector<DWORD> ChildrenOf(DWORD parent) {
  std::vector<DWORD> children;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  }
  return children;
}

struct Finished {
  DWORD exitCode = 0xFFFFFFFF;
  std::string errors;
};

class EndToEnd : public ::testing::TestWithParam<WorkerBuild> {
 protected:
  void SetUp() override {
    // Channels of this test alone, whatever runs beside it; the host passes it on.
    static int tests = 0;
    const std::string scope =
        "end-to-end-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(tests++);
    ASSERT_EQ(_putenv_s("BLUR_EXCHANGE_SCOPE", scope.c_str()), 0);
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    root_ = folder_->path();
    logs_ = root_ + "/logs w\xc3\xb6rk with blanks";
    ASSERT_TRUE(CreateDirectoryW(Wide(logs_).c_str(), nullptr));
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Log() const { return ReadWholeFile(logs_ + "/blur.log"); }

  // Starts blur-host with the worker under test and the given standard input and output
  // (NUL when null); its standard error goes to a file.
  Handle StartHost(const std::vector<std::string>& arguments, HANDLE input = nullptr,
                   HANDLE output = nullptr) {
    std::vector<std::string> all = {BLUR_HOST,       "-q",        "--worker",
                                    GetParam().path, "--log-dir", logs_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring line;
    for (const std::string& argument : all)
      line += (line.empty() ? L"" : L" ") + Quoted(Wide(argument));
    Handle nothing = OpenForChild("NUL", false);
    Handle nowhere = OpenForChild("NUL", true);
    Handle in = Inheritable(input != nullptr ? input : nothing.get());
    Handle out = Inheritable(output != nullptr ? output : nowhere.get());
    Handle errors = OpenForChild(Path("host-errors.txt"), true);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.get();
    startup.hStdOutput = out.get();
    startup.hStdError = errors.get();
    PROCESS_INFORMATION started{};
    EXPECT_TRUE(CreateProcessW(Wide(BLUR_HOST).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &started));
    Handle thread(started.hThread);
    hostId_ = started.dwProcessId;
    return Handle(started.hProcess);
  }

  Finished WaitForHost(const Handle& host) {
    Finished finished;
    if (!host.valid()) return finished;
    EXPECT_EQ(WaitForSingleObject(host.get(), kPatience), WAIT_OBJECT_0);
    GetExitCodeProcess(host.get(), &finished.exitCode);
    finished.errors = ReadWholeFile(Path("host-errors.txt"));
    return finished;
  }

  Finished Host(const std::vector<std::string>& arguments) {
    return WaitForHost(StartHost(arguments));
  }

  // The worker that the host started, opened to watch it and to end it.
  Handle Worker() {
    std::vector<DWORD> workers = ChildrenOf(hostId_);
    EXPECT_EQ(workers.size(), 1u);
    if (workers.size() != 1) return Handle();
    return Handle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                              FALSE, workers[0]));
  }

  // A host streaming from a pipe to a pipe, one frame in flight, with the first frame of a
  // video back and its worker joined: it waits for more input.
  struct Streaming {
    Pipe input;
    Pipe output;
    Handle host;
    Handle worker;
  };
  void StartStreaming(const Video& video, Streaming* streaming) {
    streaming->input = MakePipe();
    streaming->output = MakePipe();
    streaming->host = StartHost({"--in-flight", "1", "-", "-"}, streaming->input.read.get(),
                                streaming->output.write.get());
    streaming->input.read.Reset();
    streaming->output.write.Reset();
    ASSERT_TRUE(
        WriteAll(streaming->input.write.get(), video.header + "\nFRAME\n" + video.frames[0]));
    // Output beyond the header comes once the first frame is back (a frame fills the output's
    // buffer); the host then waits for more input, with the worker joined.
    ASSERT_TRUE(ReadAtLeast(streaming->output.read.get(), video.header.size() + 8));
    streaming->worker = Worker();
    ASSERT_TRUE(streaming->worker.valid());
  }

  std::unique_ptr<test_support::TemporaryFolder> folder_;
  std::string root_;
  std::string logs_;
  DWORD hostId_ = 0;
};

// Texts of the worker's log lines that matter here, in the order they came.
std::vector<std::string> Milestones(const std::string& log) {
  return MilestonesIn(log, {" UpdateResolution.", " UpdateFunction.", " OnProcessNormalExit",
                            " Close Quelmarditon."});
}

TEST_P(EndToEnd, FramesPassThroughUnchangedWithTheirSizes) {
  Video video = MakeVideo(35, 21, 12);
  ASSERT_TRUE(test_support::WriteWholeFile(Path("in.y4m"), video.Bytes()));
  Finished host = Host({"--in-flight", "3", Path("in.y4m"), Path("out.y4m")});
  ASSERT_EQ(host.exitCode, 0u) << host.errors;
  EXPECT_THAT(host.errors, HasSubstr("12 frames in "));
  EXPECT_THAT(host.errors, HasSubstr("worker exit status 0"));
  // Frames that the effects leave alone come back byte for byte, header included.
  EXPECT_EQ(ReadWholeFile(Path("out.y4m")), video.Bytes());
  if (GetParam().writesLog) {
    EXPECT_THAT(Milestones(Log()),
                testing::ElementsAre(" UpdateResolution.", " UpdateFunction.",
                                     " OnProcessNormalExit", " Close Quelmarditon."));
  }
}

TEST_P(EndToEnd, PipesCarryEveryByteInBinaryMode) {
  // Line ends, carriage returns and the text-mode end-of-file byte in every frame.
  Video video = MakeVideo(64, 48, 6);
  for (std::string& frame : video.frames) {
    for (size_t i = 0; i + 2 < frame.size(); i += 97) {
      frame[i] = '\r';
      frame[i + 1] = '\n';
      frame[i + 2] = '\x1a';
    }
  }
  Pipe input = MakePipe(), output = MakePipe();
  Handle host = StartHost({"-", "-"}, input.read.get(), output.write.get());
  input.read.Reset();
  output.write.Reset();
  std::string bytes = video.Bytes();
  std::thread feeder([&] {
    EXPECT_TRUE(WriteAll(input.write.get(), bytes));
    input.write.Reset();
  });
  std::string out = ReadToEnd(output.read.get());
  feeder.join();
  Finished finished = WaitForHost(host);
  ASSERT_EQ(finished.exitCode, 0u) << finished.errors;
  EXPECT_EQ(out.size(), bytes.size());
  EXPECT_TRUE(out == bytes) << "the output differs from the input";
}

TEST_P(EndToEnd, SettingsAndSizeChangeMidStream) {
  Video video = MakeVideo(35, 21, 12);
  ASSERT_TRUE(test_support::WriteWholeFile(Path("in.y4m"), video.Bytes()));
  std::vector<std::string> arguments = MidStreamOptions(Path("five.png"));
  arguments.insert(arguments.end(), {Path("in.y4m"), Path("out.y4m")});
  Finished host = Host(arguments);
  if (host.errors.find("(state 128)") != std::string::npos) {
    // A worker whose effects could not start cannot do the blur asked for at frame 6.
    EXPECT_EQ(host.exitCode, 1u) << host.errors;
    EXPECT_THAT(host.errors, HasSubstr("so the effects asked for cannot be applied"));
    EXPECT_FALSE(test_support::FileExists(Path("out.y4m")));
    GTEST_SKIP() << GetParam().name << " could not start its effects";
  }
  ASSERT_EQ(host.exitCode, 0u) << host.errors;
  ASSERT_NO_FATAL_FAILURE(ExpectMidStreamOutput(video, Path("out.y4m"), Path("five.png"),
                                                GetParam().path == std::string(BLUR_WORKER)));
  if (GetParam().writesLog) {
    std::string log = Log();
    ExpectMidStreamLog(log);
    // The log's lines end as Windows text does.
    EXPECT_THAT(log, HasSubstr(" UpdateResolution.\r\n"));
  }
}

TEST_P(EndToEnd, KilledHostEndsTheWorkerWithinASecond) {
  Video video = MakeVideo(64, 48, 2);
  Streaming streaming;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(video, &streaming));
  const Handle& host = streaming.host;
  const Handle& worker = streaming.worker;

  ASSERT_TRUE(TerminateProcess(host.get(), 9));
  ASSERT_EQ(WaitForSingleObject(host.get(), kPatience), WAIT_OBJECT_0);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitForSingleObject(worker.get(), kPatience), WAIT_OBJECT_0)
      << "the worker outlived its host";
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  DWORD code = 0xFFFFFFFF;
  ASSERT_TRUE(GetExitCodeProcess(worker.get(), &code));
  EXPECT_EQ(code, 0u);
  if (GetParam().writesLog) {
    EXPECT_THAT(Milestones(Log()),
                testing::IsSupersetOf({" OnProcessNormalExit", " Close Quelmarditon."}));
  }
}

TEST_P(EndToEnd, AWorkerKilledMidStreamIsReportedByHowItEnded) {
  Video video = MakeVideo(64, 48, 2);
  Streaming streaming;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(video, &streaming));
  Pipe& input = streaming.input;
  Pipe& output = streaming.output;
  Handle& host = streaming.host;
  Handle& worker = streaming.worker;
  ASSERT_TRUE(TerminateProcess(worker.get(), 9));
  ASSERT_EQ(WaitForSingleObject(worker.get(), kPatience), WAIT_OBJECT_0);
  // The next frame finds the worker gone.
  ASSERT_TRUE(WriteAll(input.write.get(), "FRAME\n" + video.frames[1]));
  input.write.Reset();
  ReadToEnd(output.read.get());
  Finished finished = WaitForHost(host);
  EXPECT_EQ(finished.exitCode, 1u);
  // One line says it, the last one; only the real worker's note on its effects comes before.
  std::vector<std::string> lines;
  std::istringstream text(finished.errors);
  for (std::string line; std::getline(text, line);) {
    if (line.find("could not start its effects") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << finished.errors;
  EXPECT_THAT(lines[0], HasSubstr("the worker ended with exit status 9 before the work was done"));
}

INSTANTIATE_TEST_SUITE_P(Workers, EndToEnd, ::testing::ValuesIn(kWorkers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
