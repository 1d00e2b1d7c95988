// One run of blur-host: reads the input video, starts a worker and streams the frames through
// it over the exchange, applies the settings schedule (--at) before its frames, scales frames
// to the size the worker is given and back, and writes the processed video. The output
// replaces its file only when the whole run succeeded.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/host_channel.h"
#include "host/host_options.h"
#include "host/input_file.h"
#include "host/output_file.h"
#include "host/stream_statistics.h"
#include "host/y4m.h"

namespace host {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A failure with its exit code and one line of text.
struct Failure {
  int code = 0;
  std::string text;
};

class StreamSession {
 public:
  // `interrupted`, set from a signal handler, ends the run as a failure at the next check.
  StreamSession(const HostOptions& options, const volatile sig_atomic_t* interrupted);
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // The whole run, once. True when the output is in place and the worker ended well; false
  // with failure() set otherwise.
  bool Run();
  // Ends the worker now if it still runs; what it writes then comes before what follows.
  void EndWorker() { channel_.reset(); }

  const Failure& failure() const { return failure_; }
  const StreamStatistics& statistics() const { return statistics_; }

 private:
  using Clock = StreamStatistics::Clock;

  bool Fail(int code, const std::string& text);
  bool WorkerFailure(const std::string& what);
  bool ChannelFailure();
  bool EndedOr(const std::string& otherwise);
  void AwaitWorkerEnd();
  bool NoAnswer(const std::string& what);
  bool Interrupted() const { return *interrupted_ != 0; }
  std::string ResolvePicture(const std::string& path);
  bool CheckPictures();
  bool OpenStreams();
  bool StartWorker();
  bool ApplyResolution();
  bool EffectsAsked();
  void CountState(int32_t state);
  bool SendSettings();
  bool Stream();
  bool ApplyDueChanges();
  bool SubmitNext();
  bool TakeEvent(int32_t timeoutMilliseconds);
  bool WriteProcessed(const exchange::FrameSlot& frame);
  bool Finish();
  void ShowProgress(bool last);

  const HostOptions& options_;
  const volatile sig_atomic_t* interrupted_;
  Failure failure_;
  InputFile input_;
  OutputFile output_;
  std::unique_ptr<Y4mReader> reader_;
  std::unique_ptr<Y4mWriter> writer_;
  Y4mHeader header_;
  std::unique_ptr<exchange::HostChannel> channel_;

  exchange::EffectSettings settings_;
  size_t nextChange_ = 0;
  int32_t width_ = 0;  // size of the frames handed to the worker
  int32_t height_ = 0;
  std::vector<uint8_t> inputFrame_;   // input at its own size, when the worker's size differs
  std::vector<uint8_t> outputFrame_;  // processed frame scaled back to the output size
  std::string frameParameters_[exchange::kMaxSlots];  // each frame's header parameters, by slot
  std::map<int64_t, std::vector<uint8_t>> snapshotInputs_;

  bool effectsStarted_ = false;  // the worker's last answer to a size was 16
  bool inputEnded_ = false;
  int64_t framesRead_ = 0;
  uint32_t expectedSequence_ = 1;
  Clock::time_point submitted_[exchange::kMaxSlots];
  StreamStatistics statistics_;
  Clock::time_point lastProgress_;
};

}  // namespace host
