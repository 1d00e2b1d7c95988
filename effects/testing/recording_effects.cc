/*
 * Implements the library's C entry points so that they log their calls in one process-wide
 * RecordingEffects instead of processing pictures. An entry point fills an EffectsCall with copies
 * of its arguments and passes it to Record; Run takes the shorter path through NoteRun. A single
 * mutex guards the log, the script and the hooks, while the run counter and the run-hook flag are
 * atomic. Hooks and the log callback are copied out and called with the mutex released. State
 * carries over from one test to the next until Reset.
 */
#include "effects/testing/recording_effects.h"

#include <cstdarg>

namespace effects::testing {

// A non-null value that points at no object: it may be compared and passed around but not
// dereferenced.
EffectsHandle const RecordingEffects::kDefaultHandle =
    reinterpret_cast<EffectsHandle>(static_cast<uintptr_t>(0x5eed));

const char* EffectsFunctionName(EffectsFunction function) {
  switch (function) {
    case EffectsFunction::Init:
      return "Init";
    case EffectsFunction::UpdateBlf:
      return "UpdateBlf";
    case EffectsFunction::UpdateFb:
      return "UpdateFb";
    case EffectsFunction::UpdateWle:
      return "UpdateWle";
    case EffectsFunction::UpdateBg:
      return "UpdateBg";
    case EffectsFunction::Run:
      return "Run";
    case EffectsFunction::Deinit:
      return "Deinit";
    case EffectsFunction::LogSetLevel:
      return "LogSetLevel";
    case EffectsFunction::LogSetCallback:
      return "LogSetCallback";
  }
  // Reached for a value outside the enumeration; with no default case above, compilers can warn
  // about an enumerator that was left out.
  return "?";
}

size_t I420Size(int32_t width, int32_t height) {
  // Without this a negative size would turn into a huge size_t below. For valid sizes chroma
  // rounds up: 5x3 gives 15 + 2 * (3 * 2) = 27 bytes.
  if (width <= 0 || height <= 0) return 0;
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t chroma =
      static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
  return luma + 2 * chroma;
}

RecordingEffects& RecordingEffects::Instance() {
  static RecordingEffects instance;
  return instance;
}

void RecordingEffects::Reset() {
  // A hook that another thread has already copied out can still run after this, and a concurrent
  // Run can still be counted, so reset while no other thread is making calls.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  callHook_ = nullptr;
  initResult_ = 0;
  initHandle_ = kDefaultHandle;
  updateBgResult_ = 0;
  recordRuns_ = true;
  runCount_ = 0;
  logLevel_ = 0;
  logCallback_ = nullptr;
  deinitHook_ = nullptr;
  runHook_ = nullptr;
  hasRunHook_ = false;
}

void RecordingEffects::ScriptInit(int result, EffectsHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  initResult_ = result;
  initHandle_ = handle;
}

void RecordingEffects::ScriptUpdateBg(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  updateBgResult_ = result;
}

void RecordingEffects::SetRecordRuns(bool record) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordRuns_ = record;
}

void RecordingEffects::SetDeinitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  deinitHook_ = std::move(hook);
}

void RecordingEffects::SetCallHook(std::function<void(const EffectsCall&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  callHook_ = std::move(hook);
}

void RecordingEffects::RunDeinitHook() const {
  std::function<void()> hook;
  {
    // The mutex is not recursive, so a hook that called back into this object under the lock would
    // deadlock. The copy also keeps the callable alive if it is replaced meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    hook = deinitHook_;
  }
  if (hook) hook();
}

std::vector<EffectsCall> RecordingEffects::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<EffectsCall> RecordingEffects::CallsOf(EffectsFunction function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EffectsCall> out;
  for (const EffectsCall& call : calls_) {
    if (call.function == function) out.push_back(call);
  }
  return out;
}

std::vector<EffectsFunction> RecordingEffects::Sequence(bool withRuns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EffectsFunction> out;
  for (const EffectsCall& call : calls_) {
    // Run entries exist only while recordRuns_ is on, whatever withRuns says.
    if (withRuns || call.function != EffectsFunction::Run) out.push_back(call.function);
  }
  return out;
}

ImgLogCallback RecordingEffects::LogCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logCallback_;
}

int RecordingEffects::LogLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logLevel_;
}

bool RecordingEffects::EmitLog(int level, const char* format, ...) {
  // Fetching a copy releases the lock before the callback runs, so the callback may use this
  // object. The stored log level filters nothing here.
  ImgLogCallback callback = LogCallback();
  if (callback == nullptr) return false;
  va_list args;
  va_start(args, format);
  callback(nullptr, level, format, args);
  va_end(args);
  return true;
}

void RecordingEffects::Record(EffectsCall call) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!callHook_) {
    calls_.push_back(std::move(call));
    return;
  }
  // The log gets a copy because the hook still needs the call after unlocking; a reference into
  // calls_ could be invalidated by another thread's push_back.
  calls_.push_back(call);
  std::function<void(const EffectsCall&)> hook = callHook_;
  lock.unlock();
  hook(call);
}

int RecordingEffects::InitResult(EffectsHandle* handleToWrite) const {
  // One lock covers both values, so a concurrent ScriptInit cannot yield a mixed pair.
  std::lock_guard<std::mutex> lock(mutex_);
  *handleToWrite = initHandle_;
  return initResult_;
}

int RecordingEffects::UpdateBgResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updateBgResult_;
}

void RecordingEffects::NoteRun(EffectsHandle handle, const EffectImage* frame) {
  // Counted before the recordRuns_ test, so RunCount also covers runs that leave no entry. A
  // recorded run keeps the frame's pixel pointer, not its bytes, and does not pass through
  // callHook_.
  runCount_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!recordRuns_) return;
  EffectsCall call{EffectsFunction::Run};
  call.handle = handle;
  if (frame != nullptr) {
    call.pictureNull = false;
    call.picture = *frame;
  }
  calls_.push_back(std::move(call));
}

void RecordingEffects::SetLogLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  logLevel_ = level;
}

void RecordingEffects::SetLogCallback(ImgLogCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  logCallback_ = callback;
}

void RecordingEffects::SetRunHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is taken before the move, which leaves `hook` in an unspecified state.
  hasRunHook_ = static_cast<bool>(hook);
  runHook_ = std::move(hook);
}

void RecordingEffects::RunRunHook() const {
  // Measurements run without a hook and take no lock for it.
  if (!hasRunHook_.load()) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = runHook_;
  }
  // Tested again because the hook may have been removed between the flag check and the lock.
  if (hook) hook();
}

}  // namespace effects::testing

using effects::testing::EffectsCall;
using effects::testing::EffectsFunction;
using effects::testing::RecordingEffects;

namespace {

// Records a settings call with a copy of its record, kept in `field`; such calls succeed.
template <typename Params>
int RecordUpdate(EffectsFunction function, EffectsHandle handle, const Params* params,
                 Params EffectsCall::*field) {
  EffectsCall call{function};
  call.handle = handle;
  // The member pointer selects the field, such as EffectsCall::fb for UpdateFb. With null params
  // the field stays zeroed, so the log shows the same as for an all-zero record.
  if (params != nullptr) call.*field = *params;
  RecordingEffects::Instance().Record(std::move(call));
  return 0;
}

}  // namespace

extern "C" {

int Img_Bgproc_Init(EffectsInitParams* params, const char* text, EffectsHandle* handle) {
  EffectsCall call{EffectsFunction::Init};
  if (params != nullptr) call.init = *params;
  call.initText = text != nullptr ? text : "null";
  EffectsHandle scripted = nullptr;
  // Read before Record, so a call hook that changes the script affects the next Init, not this
  // one.
  const int result = RecordingEffects::Instance().InitResult(&scripted);
  // The handle is written even when the scripted result is a failure; a null scripted handle
  // leaves the caller's variable alone, and the log then keeps what it already held.
  if (handle != nullptr && scripted != nullptr) *handle = scripted;
  call.handle = handle != nullptr ? *handle : nullptr;
  RecordingEffects::Instance().Record(std::move(call));
  return result;
}

int Img_Bgproc_UpdateBlf(EffectsHandle handle, BlfParams* params) {
  return RecordUpdate(EffectsFunction::UpdateBlf, handle, params, &EffectsCall::blf);
}

int Img_Bgproc_UpdateFb(EffectsHandle handle, FbParams* params) {
  return RecordUpdate(EffectsFunction::UpdateFb, handle, params, &EffectsCall::fb);
}

int Img_Bgproc_UpdateWle(EffectsHandle handle, WleParams* params) {
  return RecordUpdate(EffectsFunction::UpdateWle, handle, params, &EffectsCall::wle);
}

int Img_Bgproc_UpdateBg(EffectsHandle handle, EffectImage* picture) {
  EffectsCall call{EffectsFunction::UpdateBg};
  call.handle = handle;
  if (picture != nullptr) {
    call.pictureNull = false;
    call.picture = *picture;
    const size_t size = effects::testing::I420Size(picture->width, picture->height);
    if (picture->pixels != nullptr && size > 0) {
      // Copied now because the caller may reuse its buffer. The stride is ignored: the pixels must
      // be packed and hold at least `size` bytes, 12 for a 4x2 picture.
      call.pictureBytes.assign(picture->pixels, picture->pixels + size);
    }
  }
  RecordingEffects::Instance().Record(std::move(call));
  // Read after Record, so a call hook can still script the result of this very call.
  return RecordingEffects::Instance().UpdateBgResult();
}

int Img_Bgproc_Run(EffectsHandle handle, EffectImage* frame) {
  RecordingEffects::Instance().NoteRun(handle, frame);
  RecordingEffects::Instance().RunRunHook();
  return 0;
}

int Img_Bgproc_Deinit(EffectsHandle handle) {
  EffectsCall call{EffectsFunction::Deinit};
  call.handle = handle;
  RecordingEffects::Instance().Record(std::move(call));
  // Runs last, after the call has been logged and any call hook has returned.
  RecordingEffects::Instance().RunDeinitHook();
  return 0;
}

void img_log_set_level(int level) {
  EffectsCall call{EffectsFunction::LogSetLevel};
  call.logLevel = level;
  // Stored before recording, so that a call hook already sees the new level.
  RecordingEffects::Instance().SetLogLevel(level);
  RecordingEffects::Instance().Record(std::move(call));
}

void img_log_set_callback(ImgLogCallback callback) {
  EffectsCall call{EffectsFunction::LogSetCallback};
  call.logCallback = callback;
  // Also stored first, so a call hook can already emit through the new callback. A null callback
  // unregisters, after which EmitLog returns false.
  RecordingEffects::Instance().SetLogCallback(callback);
  RecordingEffects::Instance().Record(std::move(call));
}

}  // extern "C"
