// The worker's one processing object: observer of the exchange, owner of the loop that moves
// frames through the effects library, and of the settings that drive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "external/img_bg_blur.h"
#include "external/shared_buffer_exchange.h"
#include "platform/platform.h"

namespace processing {

// One call of UpdateBackground as it was made.
struct BackgroundTry {
  bool made = false;
  std::string path;  // up to its first zero byte; empty for a withdrawal
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  platform::FileStamp file;  // as it was just before the try
  bool failed = false;       // no picture reached the library

  // Whether a load of `path` at this frame size now would be this try again, with nothing
  // that could make it go otherwise: the same path and frame size, and a picture given to
  // the library, or a failure with the file as it was.
  bool WouldRepeat(const std::string& path, int32_t width, int32_t height) const;
};

class ProcessModule : public SharedBufferObserver {
 public:
  ProcessModule();
  ~ProcessModule() override;
  ProcessModule(const ProcessModule&) = delete;
  ProcessModule& operator=(const ProcessModule&) = delete;

  void OnBufferPrepared(int32_t slot) override;
  void OnResolutionChanged(int32_t width, int32_t height) override;
  void OnNotification3(int32_t code) override;
  void OnProcessNormalExit(int32_t reason) override;
  void OnNotification5(int32_t code) override;
  void OnNotification6(int32_t code) override;
  void OnFunctionChanged() override;

  // The processing loop with its shutdown; returns 0 once the host has ended the work.
  int Run();

  // Applies the exchange's current effect settings; 0 on success.
  int UpdateFunction();
  // Applies the exchange's current frame resolution.
  void UpdateResolution();
  // Gives the effects library the picture at `path` prepared for the frame size, or
  // withdraws the background when `path` is empty.
  int UpdateBackground(const std::string& path);

  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  EffectsHandle effectsHandle = nullptr;
  SharedBufferExchangeApi* exchange = nullptr;
  int32_t fpsWindowStart = 0;
  bool fpsWindowOpen = false;  // set at the first frame taken
  int32_t lastCpuReport = 0;
  int32_t fpsCount = 0;
  std::atomic<bool> running{true};
  std::atomic<bool> functionChanged{false};
  std::atomic<int32_t> pendingFrames{0};
  std::atomic<bool> resolutionChanged{false};
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::string backgroundPath;
  // The last background load tried, so that it is tried again only when something could
  // make it go otherwise.
  BackgroundTry lastBackgroundTry;
  int32_t beautyLevels[3] = {0, 0, 0};
  bool blurOn = false;
  bool backgroundOn = false;
  bool faceBeautyOn = false;
  bool wleOn = false;
  // Set by the shutdown when the exchange module says it never joined its channel.
  bool channelNotJoined = false;

 private:
  // False when the retrieval failed; the pass then ends.
  bool TakeOneFrame();
  void NoteEvent(std::atomic<bool>* flag);
};

}  // namespace processing
