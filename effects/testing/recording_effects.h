// A recording stand-in for the background-effects library: every Img_Bgproc_* and img_log_*
// call is kept in order with copies of what it was given, results are scripted, and frames
// are left as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "external/img_bg_blur.h"

namespace effects::testing {

enum class EffectsFunction {
  Init,
  UpdateBlf,
  UpdateFb,
  UpdateWle,
  UpdateBg,
  Run,
  Deinit,
  LogSetLevel,
  LogSetCallback,
};

const char* EffectsFunctionName(EffectsFunction function);

struct EffectsCall {
  explicit EffectsCall(EffectsFunction called) : function(called) {}

  EffectsFunction function;
  EffectsHandle handle = nullptr;
  EffectsInitParams init{};
  std::string initText;  // "null" when Init was given no text
  BlfParams blf{};
  FbParams fb{};
  WleParams wle{};
  // UpdateBg and Run: the record as given; for UpdateBg also a copy of its I420 bytes.
  bool pictureNull = true;
  EffectImage picture{};
  std::vector<uint8_t> pictureBytes;
  int logLevel = 0;
  ImgLogCallback logCallback = nullptr;
};

// Size of an I420 block of the given luma size; 0 for a size that makes no picture.
size_t I420Size(int32_t width, int32_t height);

class RecordingEffects {
 public:
  static RecordingEffects& Instance();

  // Forgets every call and restores the default script (Init succeeds with kDefaultHandle).
  void Reset();

  // What Init returns, and the handle it writes (nothing is written for a null `handle`).
  void ScriptInit(int result, EffectsHandle handle);
  // What UpdateBg returns.
  void ScriptUpdateBg(int result);
  // Run calls are counted but not recorded (for measurements that must not allocate).
  void SetRecordRuns(bool record);
  // Called by Deinit once it is recorded, to place it among another double's records.
  void SetDeinitHook(std::function<void()> hook);
  // Called with every call once it is recorded, on the caller's thread and outside the
  // double's lock, to place the calls among other records (log lines, exchange operations);
  // null removes it.
  void SetCallHook(std::function<void(const EffectsCall&)> hook);

  std::vector<EffectsCall> Calls() const;
  std::vector<EffectsCall> CallsOf(EffectsFunction function) const;
  // Functions of the recorded calls in order, leaving out Run unless asked for.
  std::vector<EffectsFunction> Sequence(bool withRuns = false) const;
  uint64_t RunCount() const { return runCount_.load(); }

  ImgLogCallback LogCallback() const;
  int LogLevel() const;
  // Delivers one message through the registered callback as the library would; false when
  // no callback is registered.
  bool EmitLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  static EffectsHandle const kDefaultHandle;

  // Called by the library functions.
  void Record(EffectsCall call);
  int InitResult(EffectsHandle* handleToWrite) const;
  int UpdateBgResult() const;
  void NoteRun(EffectsHandle handle, const EffectImage* frame);
  void SetLogLevel(int level);
  void SetLogCallback(ImgLogCallback callback);
  void RunDeinitHook() const;

  // Called by Run once it is counted, to place each frame's Run among another double's
  // records; null removes it.
  void SetRunHook(std::function<void()> hook);
  void RunRunHook() const;

 private:
  RecordingEffects() = default;

  mutable std::mutex mutex_;
  std::vector<EffectsCall> calls_;
  std::function<void(const EffectsCall&)> callHook_;
  int initResult_ = 0;
  EffectsHandle initHandle_ = kDefaultHandle;
  int updateBgResult_ = 0;
  bool recordRuns_ = true;
  std::atomic<uint64_t> runCount_{0};
  int logLevel_ = 0;
  ImgLogCallback logCallback_ = nullptr;
  std::function<void()> deinitHook_;
  std::atomic<bool> hasRunHook_{false};
  std::function<void()> runHook_;
};

}  // namespace effects::testing
