// blur-host: reads YUV4MPEG2 video, streams it through a blur-worker over the exchange, and
// writes the processed video.
#include <libyuv/scale.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/exchange_log.h"
#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"
#include "host/host_options.h"
#include "host/output_file.h"
#include "host/snapshot.h"
#include "host/y4m.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kJoinMilliseconds = 10000;
constexpr int32_t kReplyMilliseconds = 10000;
constexpr int32_t kSettleMilliseconds = 2000;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

volatile sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

void ShowLibraryMessage(int32_t level, const char* text, int32_t length) {
  if (level <= exchange::kLogWarning) std::fprintf(stderr, "blur-host:%.*s\n", length, text);
}

// How the worker ended, to follow "the worker": "ended with exit status 1", "was killed by
// signal 9 (SIGKILL)".
std::string WorkerEnd(const exchange::WorkerExit& exit) {
  if (!exit.known) return "ended";
  if (exit.exited) return "ended with exit status " + std::to_string(exit.exitCode);
  const char* name = sigabbrev_np(exit.signal);
  return "was killed by signal " + std::to_string(exit.signal) +
         (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

// A failure with its exit code and one line of text.
struct Failure {
  int code = 0;
  std::string text;
};

class Run {
 public:
  explicit Run(const HostOptions& options) : options_(options) {}
  int Execute();

 private:
  bool Fail(int code, const std::string& text) {
    if (failure_.code == 0) failure_ = {code, text};
    return false;
  }
  bool WorkerFailure(const std::string& what) {
    return Fail(kExitFailure, what + "; see the worker's log in " + options_.logDirectory);
  }
  bool ChannelFailure();
  bool OpenStreams();
  bool CheckPictures();
  bool StartWorker();
  bool WaitForResolution();
  bool SendSettings();
  bool Stream();
  bool SubmitNext();
  bool TakeEvent(int32_t timeoutMilliseconds);
  bool WriteProcessed(const exchange::FrameSlot& frame);
  bool Finish();
  void ShowProgress(bool last);
  std::string ResolvePicture(const std::string& path);

  const HostOptions& options_;
  Failure failure_;
  FILE* input_ = nullptr;
  OutputFile output_;
  std::unique_ptr<Y4mReader> reader_;
  std::unique_ptr<Y4mWriter> writer_;
  Y4mHeader header_;
  std::unique_ptr<exchange::HostChannel> channel_;

  EffectSettings settings_;
  size_t nextChange_ = 0;
  int32_t width_ = 0;  // size of the frames handed to the worker
  int32_t height_ = 0;
  std::vector<uint8_t> inputFrame_;   // input at its own size, when the worker's size differs
  std::vector<uint8_t> outputFrame_;  // processed frame scaled back to the output size
  std::string frameParameters_[exchange::kMaxSlots];  // each frame's header parameters, by slot
  std::map<int64_t, std::vector<uint8_t>> snapshotInputs_;

  bool inputEnded_ = false;
  int64_t framesRead_ = 0;
  int64_t framesWritten_ = 0;
  uint32_t expectedSequence_ = 1;
  Clock::time_point submitted_[exchange::kMaxSlots];
  std::vector<double> latencies_;  // microseconds
  std::map<int32_t, int64_t> states_;
  Clock::time_point start_;
  Clock::time_point lastProgress_;
  bool progressShown_ = false;
};

std::string Run::ResolvePicture(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr || access(resolved, R_OK) != 0) {
    Fail(kExitFailure, "cannot find the background picture " + path + ": " + std::strerror(errno));
    return "";
  }
  struct stat status;
  if (stat(resolved, &status) != 0 || !S_ISREG(status.st_mode)) {
    Fail(kExitFailure, "the background picture " + path + " is not a file");
    return "";
  }
  if (std::strlen(resolved) > 255) {
    Fail(kExitFailure, "the path of the background picture " + path + " is longer than 255 bytes");
    return "";
  }
  return resolved;
}

bool Run::CheckPictures() {
  // Pictures go to the worker as absolute paths, found before any work starts.
  settings_ = options_.settings;
  if (!settings_.background.empty()) {
    settings_.background = ResolvePicture(settings_.background);
    if (settings_.background.empty()) return false;
  }
  for (const SettingChange& change : options_.changes) {
    if (change.setBackground && !change.background.empty() &&
        ResolvePicture(change.background).empty()) {
      return false;
    }
  }
  return true;
}

bool Run::OpenStreams() {
  if (options_.input == "-") {
    input_ = stdin;
  } else {
    input_ = std::fopen(options_.input.c_str(), "rbe");
    if (input_ == nullptr) {
      return Fail(kExitFailure, "cannot read " + options_.input + ": " + std::strerror(errno));
    }
  }
  reader_ = std::make_unique<Y4mReader>(input_);
  std::string error;
  int result = reader_->ReadHeader(&header_, &error);
  if (result != kY4mOk) {
    return Fail(
        result == kY4mUnsupported ? kExitUsage : kExitFailure,
        (options_.input == "-" ? std::string("standard input") : options_.input) + ": " + error);
  }
  if (output_.Open(options_.output, input_, &error) != 0) return Fail(kExitFailure, error);
  writer_ = std::make_unique<Y4mWriter>(output_.stream());
  if (writer_->WriteHeader(header_.line) != 0) {
    return Fail(kExitFailure, "cannot write the output: " + std::string(std::strerror(errno)));
  }
  width_ = header_.width;
  height_ = header_.height;
  return true;
}

std::string WorkerBeside() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "blur-worker";
  std::string path(self, static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "blur-worker";
}

bool Run::StartWorker() {
  std::string directory = options_.logDirectory;
  if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
    return Fail(kExitFailure,
                "cannot make the log directory " + directory + ": " + std::strerror(errno));
  }
  std::string name = options_.channel;
  if (name.empty()) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char fresh[64];
    std::snprintf(fresh, sizeof(fresh), "blur-host-%d-%llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + now.tv_nsec);
    name = fresh;
  }
  exchange::HostChannel::Options channelOptions;
  channelOptions.slotsPerResolution = options_.inFlight + 1;
  std::string error;
  channel_ = exchange::HostChannel::Create(name, channelOptions, &error);
  if (channel_ == nullptr) return Fail(kExitFailure, "cannot make the channel: " + error);
  std::string worker = options_.worker.empty() ? WorkerBeside() : options_.worker;
  if (channel_->StartWorker(worker, directory) != 0) {
    return Fail(kExitFailure, channel_->LastError());
  }
  if (channel_->WaitForWorker(kJoinMilliseconds) != 0) {
    if (channel_->workerGone() && channel_->workerExit().known) {
      return WorkerFailure("the worker " + WorkerEnd(channel_->workerExit()) +
                           " before it joined the channel");
    }
    return WorkerFailure("the worker did not join the channel: " + channel_->LastError());
  }
  return true;
}

// Gives the worker time to apply the first resolution (state 16, or 128 when its effects
// cannot start), so that the settings and frames that follow find the effects started. A
// worker that does not report it is not waited for longer than kSettleMilliseconds.
bool Run::WaitForResolution() {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSettleMilliseconds);
  while (states_[StateResolutionApplied] + states_[StateEffectsInitFailed] == 0) {
    if (interrupted) return Fail(kExitFailure, "interrupted");
    if (Clock::now() >= deadline) return true;
    if (!TakeEvent(50)) return false;
  }
  return true;
}

// A channel call failed. When that is because the worker died (the channel then fails with a
// broken connection), how it died is the news: its exit comes moments after its socket
// closed, and is waited for that long.
bool Run::ChannelFailure() {
  std::string error = channel_->LastError();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSettleMilliseconds);
  while (!channel_->workerGone() && !interrupted && Clock::now() < deadline) {
    exchange::HostEvent event;
    int32_t left = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int result = channel_->WaitEvent(&event, std::max(left, 1));
    if (result < 0) break;
    if (result == 0 && (event.type == exchange::HostEventType::kFrameProcessed ||
                        event.type == exchange::HostEventType::kFrameRejected)) {
      channel_->Release(event.frame);
    }
  }
  if (channel_->workerGone() && channel_->workerExit().known) {
    return WorkerFailure("the worker " + WorkerEnd(channel_->workerExit()) +
                         " before the work was done");
  }
  return WorkerFailure(error);
}

bool Run::SendSettings() {
  FunctionParams params = ToFunctionParams(settings_);
  if (channel_->SetFunctionParams(params) != 0) return ChannelFailure();
  return true;
}

bool Run::TakeEvent(int32_t timeoutMilliseconds) {
  exchange::HostEvent event;
  int result = channel_->WaitEvent(&event, timeoutMilliseconds);
  if (result == 1) return true;
  if (result != 0) return ChannelFailure();
  switch (event.type) {
    case exchange::HostEventType::kState:
      ++states_[event.state];
      if (event.state == StateEffectsInitFailed && states_[event.state] == 1) {
        std::fprintf(stderr,
                     "blur-host: the worker could not start its effects (state 128); "
                     "frames pass unchanged\n");
      }
      return true;
    case exchange::HostEventType::kFrameProcessed:
      return WriteProcessed(event.frame);
    case exchange::HostEventType::kFrameRejected:
      return WorkerFailure("the worker refused a frame");
    case exchange::HostEventType::kWorkerExited:
      return WorkerFailure("the worker " + WorkerEnd(event.exit) + " before the work was done");
  }
  return true;
}

bool Run::WriteProcessed(const exchange::FrameSlot& frame) {
  if (frame.sequence != expectedSequence_) {
    return Fail(kExitFailure, "the worker handed frames back out of order");
  }
  ++expectedSequence_;
  latencies_.push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - submitted_[frame.slot]).count());
  const uint8_t* pixels = frame.y;
  if (frame.width != header_.width || frame.height != header_.height) {
    int chromaOut = exchange::ChromaWidth(header_.width);
    uint8_t* y = outputFrame_.data();
    uint8_t* u = y + static_cast<size_t>(header_.width) * header_.height;
    uint8_t* v = u + static_cast<size_t>(chromaOut) * exchange::ChromaHeight(header_.height);
    int chromaIn = exchange::ChromaWidth(frame.width);
    libyuv::I420Scale(frame.y, frame.width, frame.u, chromaIn, frame.v, chromaIn, frame.width,
                      frame.height, y, header_.width, u, chromaOut, v, chromaOut, header_.width,
                      header_.height, libyuv::kFilterBox);
    pixels = outputFrame_.data();
  }
  uint64_t bytes = exchange::I420FrameBytes(header_.width, header_.height);
  auto before = snapshotInputs_.find(framesWritten_);
  if (before != snapshotInputs_.end()) {
    for (const Snapshot& snapshot : options_.snapshots) {
      if (snapshot.frame != framesWritten_) continue;
      std::string error;
      if (WriteSideBySidePng(snapshot.file, before->second.data(), pixels, header_.width,
                             header_.height, &error) != 0) {
        return Fail(kExitFailure, error);
      }
    }
    snapshotInputs_.erase(before);
  }
  if (writer_->WriteFrame(pixels, bytes, frameParameters_[frame.slot]) != 0) {
    return Fail(kExitFailure, "cannot write the output: " + std::string(std::strerror(errno)));
  }
  ++framesWritten_;
  if (channel_->Release(frame) != 0) return Fail(kExitFailure, channel_->LastError());
  return true;
}

// Applies the settings due before the next frame, then reads that frame into a slot and hands
// it over. Returns false on failure; sets inputEnded_ at the end of the input.
bool Run::SubmitNext() {
  bool settingsChanged = false;
  while (nextChange_ < options_.changes.size() &&
         options_.changes[nextChange_].frame <= framesRead_) {
    const SettingChange& change = options_.changes[nextChange_++];
    EffectSettings before = settings_;
    ApplyChange(change, &settings_);
    if (change.setBackground && !change.background.empty()) {
      settings_.background = ResolvePicture(change.background);
      if (settings_.background.empty()) return false;
    }
    settingsChanged = settingsChanged || change.blur >= 0 || change.wle >= 0 ||
                      change.setBackground || change.beauty >= 0;
    if (change.width != 0 && (change.width != width_ || change.height != height_)) {
      width_ = change.width;
      height_ = change.height;
      if (channel_->SetResolution(width_, height_) != 0) {
        return ChannelFailure();
      }
    }
  }
  if (settingsChanged && !SendSettings()) return false;

  exchange::FrameSlot frame;
  int acquired = channel_->AcquireSlot(&frame);
  if (acquired < 0) return ChannelFailure();
  if (acquired == 1) return true;  // wait for a frame to come back
  bool direct = width_ == header_.width && height_ == header_.height;
  uint8_t* target = direct ? frame.y : inputFrame_.data();
  std::string error;
  int result = reader_->ReadFrame(target, &error, &frameParameters_[frame.slot]);
  if (result != kY4mOk) {
    channel_->Release(frame);
    if (result == kY4mEnd) {
      inputEnded_ = true;
      return true;
    }
    if (interrupted) return Fail(kExitFailure, "interrupted");
    return Fail(kExitFailure, "frame " + std::to_string(framesRead_) + ": " + error);
  }
  for (const Snapshot& snapshot : options_.snapshots) {
    if (snapshot.frame == framesRead_) {
      uint64_t bytes = exchange::I420FrameBytes(header_.width, header_.height);
      snapshotInputs_[framesRead_].assign(target, target + bytes);
      break;
    }
  }
  if (!direct) {
    int chromaIn = exchange::ChromaWidth(header_.width);
    const uint8_t* y = inputFrame_.data();
    const uint8_t* u = y + static_cast<size_t>(header_.width) * header_.height;
    const uint8_t* v = u + static_cast<size_t>(chromaIn) * exchange::ChromaHeight(header_.height);
    int chromaOut = exchange::ChromaWidth(width_);
    libyuv::I420Scale(y, header_.width, u, chromaIn, v, chromaIn, header_.width, header_.height,
                      frame.y, width_, frame.u, chromaOut, frame.v, chromaOut, width_, height_,
                      libyuv::kFilterBox);
  }
  submitted_[frame.slot] = Clock::now();
  if (channel_->Submit(&frame) != 0) return ChannelFailure();
  ++framesRead_;
  return true;
}

void Run::ShowProgress(bool last) {
  if (options_.quiet || !isatty(2)) return;
  Clock::time_point now = Clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\rblur-host: %lld frames, %.1f fps, %.1f s   ",
               static_cast<long long>(framesWritten_), elapsed > 0 ? framesWritten_ / elapsed : 0.0,
               elapsed);
  if (last) std::fputc('\n', stderr);
  progressShown_ = true;
}

bool Run::Stream() {
  uint64_t frameBytes = exchange::I420FrameBytes(header_.width, header_.height);
  latencies_.reserve(1 << 16);
  inputFrame_.resize(frameBytes);
  outputFrame_.resize(frameBytes);
  while (!inputEnded_ || channel_->framesInWorker() > 0) {
    if (interrupted) return Fail(kExitFailure, "interrupted");
    while (!inputEnded_ && channel_->framesInWorker() < options_.inFlight) {
      int32_t before = channel_->framesInWorker();
      if (!SubmitNext()) return false;
      if (channel_->framesInWorker() == before) break;  // input ended or no slot free
    }
    if (channel_->framesInWorker() > 0) {
      Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyMilliseconds);
      int64_t written = framesWritten_;
      while (framesWritten_ == written) {
        if (interrupted) return Fail(kExitFailure, "interrupted");
        if (Clock::now() >= deadline) {
          return WorkerFailure("the worker did not hand a frame back within " +
                               std::to_string(kReplyMilliseconds / 1000) + " s");
        }
        if (!TakeEvent(250)) return false;
        ShowProgress(false);
      }
    }
  }
  return true;
}

bool Run::Finish() {
  if (channel_->EndWork() != 0) return ChannelFailure();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyMilliseconds);
  for (;;) {
    if (Clock::now() >= deadline) return WorkerFailure("the worker did not leave after the work");
    exchange::HostEvent event;
    int result = channel_->WaitEvent(&event, 250);
    if (result == 1) continue;
    if (result != 0) return ChannelFailure();
    if (event.type == exchange::HostEventType::kState) ++states_[event.state];
    if (event.type == exchange::HostEventType::kWorkerExited) break;
  }
  const exchange::WorkerExit& exit = channel_->workerExit();
  if (!exit.exited || exit.exitCode != 0) {
    return WorkerFailure("the worker " + WorkerEnd(exit) + " at the end of the work");
  }
  return true;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(share * (values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

int Run::Execute() {
  start_ = Clock::now();
  bool ok = CheckPictures() && OpenStreams() && StartWorker() &&
            channel_->SetResolution(width_, height_) == 0 && WaitForResolution() &&
            SendSettings() && Stream();
  if (ok && std::fflush(output_.stream()) != 0) {
    ok = Fail(kExitFailure, "cannot write the output: " + std::string(std::strerror(errno)));
  }
  if (ok) ok = Finish();
  if (!ok && failure_.code == 0 && channel_ != nullptr) ChannelFailure();
  ShowProgress(true);
  std::string error;
  if (ok && output_.Commit(&error) != 0) ok = Fail(kExitFailure, error);
  output_.Discard();
  if (input_ != nullptr && input_ != stdin) std::fclose(input_);
  if (!ok) {
    channel_.reset();  // ends the worker before the message, so it is the last line
    std::fprintf(stderr, "blur-host: %s\n", failure_.text.c_str());
    return failure_.code;
  }
  for (const Snapshot& snapshot : options_.snapshots) {
    if (snapshot.frame >= framesWritten_) {
      std::fprintf(stderr, "blur-host: the video has no frame %lld; %s was not written\n",
                   static_cast<long long>(snapshot.frame), snapshot.file.c_str());
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // The state codes the worker reported and how often: "states 2:300 16:1 32:1".
  std::string states = "states";
  for (const auto& [code, count] : states_) {
    if (count > 0) states += " " + std::to_string(code) + ":" + std::to_string(count);
  }
  std::fprintf(stderr,
               "blur-host: %lld frames in %.2f s, %.1f fps, round trip median %.0f us, "
               "p99 %.0f us, %s, worker %s\n",
               static_cast<long long>(framesWritten_), seconds,
               seconds > 0 ? framesWritten_ / seconds : 0.0, Percentile(latencies_, 0.5),
               Percentile(latencies_, 0.99), states.c_str(),
               exchange::DescribeWorkerExit(channel_->workerExit()).c_str());
  return 0;
}

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  host::HostOptions options;
  std::string error;
  if (host::ParseHostOptions(argc, argv, &options, &error) != 0) {
    std::fprintf(stderr, "blur-host: %s\n", error.c_str());
    return host::kExitUsage;
  }
  if (options.help) {
    std::fputs(host::kHostUsage, stdout);
    return 0;
  }
  // A closed output pipe is an error to report, not a signal to die of.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = host::OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  SharedBufferExchangeApi::SetLogCallback(host::ShowLibraryMessage);
  host::Run run(options);
  return run.Execute();
}
