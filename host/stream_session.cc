#include "host/stream_session.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "exchange/frame_layout.h"
#include "exchange/host_steps.h"
#include "host/host_system.h"
#include "host/snapshot.h"
#include "platform/platform.h"

namespace host {
namespace {

// Limits on the worker's silence, not on the whole run: the reply limit starts again after each
// frame written.
constexpr int32_t kJoinMilliseconds = 10000;
constexpr int32_t kReplyMilliseconds = 10000;
// How long a worker whose channel failed has to show how it ended.
constexpr int32_t kSettleMilliseconds = 2000;

std::string WorkerBeside() {
  std::string folder = ProgramFolder();
  return folder.empty() ? std::string(kWorkerFileName) : folder + kWorkerFileName;
}

}  // namespace

StreamSession::StreamSession(const HostOptions& options, const volatile sig_atomic_t* interrupted)
    : options_(options), interrupted_(interrupted) {}

// Later failures are often consequences of the first, so they do not replace it. The constant
// false lets a step end with "return Fail(...)".
bool StreamSession::Fail(int code, const std::string& text) {
  if (failure_.code == 0) failure_ = {code, text};
  return false;
}

bool StreamSession::WorkerFailure(const std::string& what) {
  return Fail(kExitFailure, what + "; see the worker's log in " + options_.logDirectory);
}

std::string StreamSession::ResolvePicture(const std::string& path) {
  std::string resolved, error;
  if (exchange::CheckPicture(path, &resolved, &error) != 0) Fail(kExitFailure, error);
  return resolved;
}

bool StreamSession::CheckPictures() {
  // Pictures go to the worker as absolute paths, found before any work starts.
  settings_ = options_.settings;
  if (!settings_.background.empty()) {
    settings_.background = ResolvePicture(settings_.background);
    if (settings_.background.empty()) return false;
  }
  // Pictures of later changes are looked up here just to fail early; the result is dropped, and
  // ApplyDueChanges resolves the path again when the change is due.
  for (const SettingChange& change : options_.changes) {
    if (change.setBackground && !change.background.empty() &&
        ResolvePicture(change.background).empty()) {
      return false;
    }
  }
  return true;
}

bool StreamSession::OpenStreams() {
  std::string error;
  if (input_.Open(options_.input, &error) != 0) return Fail(kExitFailure, error);
  EndWaitsOnSignal(input_.stream(), 0);
  UnbufferedUnlessFile(input_.stream());
  reader_ = std::make_unique<Y4mReader>(input_.stream());
  int result = reader_->ReadHeader(&header_, &error);
  if (result != kY4mOk) {
    return Fail(result == kY4mUnsupported ? kExitUsage : kExitFailure,
                input_.shown_name() + ": " + error);
  }
  if (output_.Open(options_.output, input_.stream(), &error) != 0) {
    return Fail(kExitFailure, error);
  }
  EndWaitsOnSignal(output_.stream(), 1);
  UnbufferedUnlessFile(output_.stream());
  writer_ = std::make_unique<Y4mWriter>(output_.stream());
  if (writer_->WriteHeader(header_.line) != 0) {
    return Fail(kExitFailure, "cannot write the output: " + std::string(std::strerror(errno)));
  }
  width_ = header_.width;
  height_ = header_.height;
  return true;
}

bool StreamSession::StartWorker() {
  const std::string& directory = options_.logDirectory;
  std::string error;
  if (MakeFolder(directory, &error) != 0) return Fail(kExitFailure, error);
  std::string name =
      options_.channel.empty() ? exchange::FreshChannelName("blur-host") : options_.channel;
  exchange::HostChannel::Options channelOptions;
  channelOptions.slotsPerResolution = options_.inFlight + 1;
  channel_ = exchange::HostChannel::Create(name, channelOptions, &error);
  if (channel_ == nullptr) return Fail(kExitFailure, "cannot make the channel: " + error);
  std::string worker = options_.worker.empty() ? WorkerBeside() : options_.worker;
  if (channel_->StartWorker(worker, directory) != 0) {
    return Fail(kExitFailure, channel_->LastError());
  }
  if (channel_->WaitForWorker(kJoinMilliseconds) != 0) {
    if (channel_->workerGone() && channel_->workerExit().known) {
      return WorkerFailure("the worker " + exchange::DescribeWorkerEnd(channel_->workerExit()) +
                           " before it joined the channel");
    }
    return WorkerFailure("the worker did not join the channel: " + channel_->LastError());
  }
  return true;
}

// Sends the worker's frame size and waits until the worker applied it (16), or could not start
// its effects for it (128), so that the frames that follow find the effects started; frames
// that come back meanwhile wait in the channel.
bool StreamSession::ApplyResolution() {
  std::string error;
  int answer = exchange::ApplyResolutionWithin(channel_.get(), width_, height_, kReplyMilliseconds,
                                               interrupted_, &error);
  if (answer == 0) {
    if (Interrupted()) return Fail(kExitFailure, "interrupted");
    return NoAnswer("apply the frame size " + std::to_string(width_) + "x" +
                    std::to_string(height_));
  }
  if (answer < 0) return ChannelFailure();
  CountState(answer);
  effectsStarted_ = answer == StateResolutionApplied;
  return EffectsAsked();
}

// Effects asked for while the worker's effects are not started would pass every frame
// unchanged: the job cannot be done.
bool StreamSession::EffectsAsked() {
  if (effectsStarted_) return true;
  FunctionParams params = exchange::ToFunctionParams(settings_);
  if ((params.flags & (kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle)) ==
      0) {
    return true;
  }
  return WorkerFailure(
      "the worker could not start its effects (state 128), so the effects "
      "asked for cannot be applied");
}

void StreamSession::CountState(int32_t state) {
  statistics_.CountState(state);
  if (state == StateEffectsInitFailed && statistics_.StateCount(state) == 1) {
    std::fprintf(stderr,
                 "blur-host: the worker could not start its effects (state 128); "
                 "frames pass unchanged\n");
  }
}

// A channel call failed. When that is because the worker died (the channel then fails with a
// broken connection), how it died is the news: its exit comes moments after its socket
// closed, and is waited for that long.
bool StreamSession::ChannelFailure() { return EndedOr(channel_->LastError()); }

// How the worker ended, once it has; `otherwise` when it has not ended within a while.
bool StreamSession::EndedOr(const std::string& otherwise) {
  AwaitWorkerEnd();
  if (channel_->workerGone() && channel_->workerExit().known) {
    return WorkerFailure("the worker " + exchange::DescribeWorkerEnd(channel_->workerExit()) +
                         " before the work was done");
  }
  return WorkerFailure(otherwise);
}

// Takes the channel's events for a while, until the worker's exit is among them.
void StreamSession::AwaitWorkerEnd() {
  exchange::AwaitWorkerExit(channel_.get(), kSettleMilliseconds, interrupted_,
                            [this](const exchange::HostEvent& event) {
                              if (event.type == exchange::HostEventType::kFrameProcessed ||
                                  event.type == exchange::HostEventType::kFrameRejected) {
                                channel_->Release(event.frame);
                              }
                              return true;
                            });
}

// The worker did not answer in time. One that died meanwhile is reported by how it ended; one
// that still runs is stuck (stopped, say), and is ended here so that it cannot hold the run.
bool StreamSession::NoAnswer(const std::string& what) {
  const std::string late =
      "did not " + what + " within " + std::to_string(kReplyMilliseconds / 1000) + " s";
  const int32_t worker = channel_->workerProcessId();
  using platform::ProcessState;
  const ProcessState state = worker > 0 ? platform::StateOfProcess(worker) : ProcessState::kGone;
  if (state == ProcessState::kGone) return EndedOr("the worker " + late);
  platform::KillProcess(worker);
  AwaitWorkerEnd();
  return WorkerFailure(
      std::string("the worker was ") +
      (state == ProcessState::kStopped ? "stopped (by a signal or a debugger)" : "still running") +
      " but " + late + ", so blur-host ended it");
}

bool StreamSession::SendSettings() {
  FunctionParams params = exchange::ToFunctionParams(settings_);
  if (channel_->SetFunctionParams(params) != 0) return ChannelFailure();
  return EffectsAsked();
}

bool StreamSession::TakeEvent(int32_t timeoutMilliseconds) {
  exchange::HostEvent event;
  int result = channel_->WaitEvent(&event, timeoutMilliseconds);
  if (result == 1) return true;
  if (result != 0) return ChannelFailure();
  switch (event.type) {
    case exchange::HostEventType::kState:
      CountState(event.state);
      return true;
    case exchange::HostEventType::kFrameProcessed:
      return WriteProcessed(event.frame);
    case exchange::HostEventType::kFrameRejected:
      return WorkerFailure(exchange::DescribeRejection(event));
    case exchange::HostEventType::kWorkerExited:
      return WorkerFailure("the worker " + exchange::DescribeWorkerEnd(event.exit) +
                           " before the work was done");
  }
  return true;
}

bool StreamSession::WriteProcessed(const exchange::FrameSlot& frame) {
  if (frame.sequence != expectedSequence_) {
    return Fail(kExitFailure, "the worker handed frames back out of order");
  }
  ++expectedSequence_;
  statistics_.CountRoundTrip(Clock::now() - submitted_[frame.slot]);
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
  const int64_t index = statistics_.frames();
  auto before = snapshotInputs_.find(index);
  if (before != snapshotInputs_.end()) {
    for (const Snapshot& snapshot : options_.snapshots) {
      if (snapshot.frame != index) continue;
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
  statistics_.CountFrameWritten();
  if (channel_->Release(frame) != 0) return Fail(kExitFailure, channel_->LastError());
  return true;
}

// Applies the --at changes due before the next frame: a new size goes to the worker at once,
// changed settings once all of them are applied.
bool StreamSession::ApplyDueChanges() {
  bool settingsChanged = false;
  while (nextChange_ < options_.changes.size() &&
         options_.changes[nextChange_].frame <= framesRead_) {
    const SettingChange& change = options_.changes[nextChange_++];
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
      if (!ApplyResolution()) return false;
    }
  }
  return !settingsChanged || SendSettings();
}

// Applies the changes due before the next frame, then reads that frame into a slot and hands
// it over. Returns false on failure; sets inputEnded_ at the end of the input.
bool StreamSession::SubmitNext() {
  if (!ApplyDueChanges()) return false;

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
    if (Interrupted()) return Fail(kExitFailure, "interrupted");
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

void StreamSession::ShowProgress(bool last) {
  if (options_.quiet || !StandardErrorIsTerminal()) return;
  Clock::time_point now = Clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = now;
  double elapsed = statistics_.ElapsedSeconds(now);
  int64_t frames = statistics_.frames();
  std::fprintf(stderr, "\rblur-host: %lld frames, %.1f fps, %.1f s   ",
               static_cast<long long>(frames), elapsed > 0 ? frames / elapsed : 0.0, elapsed);
  if (last) std::fputc('\n', stderr);
}

bool StreamSession::Stream() {
  uint64_t frameBytes = exchange::I420FrameBytes(header_.width, header_.height);
  inputFrame_.resize(frameBytes);
  outputFrame_.resize(frameBytes);
  while (!inputEnded_ || channel_->framesInWorker() > 0) {
    if (Interrupted()) return Fail(kExitFailure, "interrupted");
    // A live input is read only once its next frame has come, or when nothing is in the
    // worker: a finished frame never waits behind input that has not come yet.
    while (!inputEnded_ && channel_->framesInWorker() < options_.inFlight &&
           (channel_->framesInWorker() == 0 || InputHasCome(input_.stream()))) {
      int32_t before = channel_->framesInWorker();
      if (!SubmitNext()) return false;
      if (channel_->framesInWorker() == before) break;  // input ended or no slot free
    }
    if (channel_->framesInWorker() > 0) {
      Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyMilliseconds);
      int64_t written = statistics_.frames();
      while (statistics_.frames() == written) {
        if (Interrupted()) return Fail(kExitFailure, "interrupted");
        if (Clock::now() >= deadline) return NoAnswer("hand a frame back");
        if (!TakeEvent(250)) return false;
        ShowProgress(false);
      }
    }
  }
  return true;
}

bool StreamSession::Finish() {
  if (channel_->EndWork() != 0) return ChannelFailure();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyMilliseconds);
  for (;;) {
    if (Clock::now() >= deadline) return NoAnswer("leave after the work");
    exchange::HostEvent event;
    int result = channel_->WaitEvent(&event, 250);
    if (result == 1) continue;
    if (result != 0) return ChannelFailure();
    if (event.type == exchange::HostEventType::kState) statistics_.CountState(event.state);
    if (event.type == exchange::HostEventType::kWorkerExited) break;
  }
  const exchange::WorkerExit& exit = channel_->workerExit();
  if (!exit.exited || exit.exitCode != 0) {
    return WorkerFailure("the worker " + exchange::DescribeWorkerEnd(exit) +
                         " at the end of the work");
  }
  return true;
}

bool StreamSession::Run() {
  statistics_.Start(Clock::now());
  bool ok = CheckPictures() && OpenStreams() && StartWorker() && ApplyResolution() &&
            SendSettings() && Stream();
  if (ok && std::fflush(output_.stream()) != 0) {
    ok = Fail(kExitFailure, "cannot write the output: " + std::string(std::strerror(errno)));
  }
  if (ok) ok = Finish();
  if (!ok && failure_.code == 0 && channel_ != nullptr) ChannelFailure();
  ShowProgress(true);
  // A signal ends the input early, which may read as its end: never a finished run.
  if (ok && Interrupted()) ok = Fail(kExitFailure, "interrupted");
  std::string error;
  if (ok && output_.Commit(&error) != 0) ok = Fail(kExitFailure, error);
  output_.Discard();
  input_.Close();
  if (channel_ != nullptr) statistics_.SetWorkerExit(channel_->workerExit());
  statistics_.Stop(Clock::now());
  return ok;
}

}  // namespace host
