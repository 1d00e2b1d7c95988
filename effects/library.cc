// The library's C surface: a registry of live engines behind opaque handles.
#include <cinttypes>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "effects/engine.h"
#include "effects/library_log.h"
#include "external/img_bg_blur.h"

namespace effects {
namespace {

// Handles are serial numbers, never addresses, so a released handle stays unknown even when
// a later engine reuses the memory.
struct Registry {
  // Guards both the map and the counter. It is not held while an engine processes a frame.
  std::mutex mutex;
  std::map<uintptr_t, std::unique_ptr<Engine>> engines;
  // Starts above zero because a null handle means no engine: the first engine gets 0x1000, the
  // next 0x1001.
  uintptr_t next = 0x1000;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static destructor
  return *instance;
}

// The engine of a live handle, or null (logged).
Engine* Find(EffectsHandle handle, const char* call) {
  // A null handle fails without a log line and without taking the lock; only an unknown one is
  // logged.
  if (!handle) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.engines.find(reinterpret_cast<uintptr_t>(handle));
  if (it == r.engines.end()) {
    Log(kLogError, "%s: unknown handle %p", call, handle);
    return nullptr;
  }
  // The pointer is borrowed. The registry keeps ownership, and the engine lives until
  // Img_Bgproc_Deinit takes its entry out.
  return it->second.get();
}

}  // namespace
}  // namespace effects

using effects::Find;
using effects::kLogError;
using effects::kLogInfo;
using effects::Log;

extern "C" {

// Returns -1 for missing arguments, -2 when Create gives no engine and -3 for an exception.
// *handle is cleared before the later checks, so it stays null on each of those failures.
int Img_Bgproc_Init(EffectsInitParams* params, const char* /*text*/, EffectsHandle* handle) {
  if (!handle) {
    Log(kLogError, "Img_Bgproc_Init: no place for the handle");
    return -1;
  }
  *handle = nullptr;
  if (!params) {
    Log(kLogError, "Img_Bgproc_Init: no parameters");
    return -1;
  }
  // No exception leaves the library: a failed allocation is a failed start.
  try {
    std::string error;
    const effects::EngineSettings settings = effects::EngineSettings::FromEnvironment();
    // Built before the lock is taken, so calls on other handles need not wait while this engine is
    // created.
    auto engine = effects::Engine::Create(params->width, params->height, settings, &error);
    if (!engine) {
      Log(kLogError, "Img_Bgproc_Init: %s", error.c_str());
      return -2;
    }
    effects::Registry& r = effects::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uintptr_t id = r.next;
    r.engines.emplace(id, std::move(engine));
    // Reached only after emplace succeeded. If that throws, the number is not used up and no
    // handle has been given out.
    ++r.next;
    *handle = reinterpret_cast<EffectsHandle>(id);
    Log(kLogInfo, "Img_Bgproc_Init: %dx%d, %d inference thread%s", params->width, params->height,
        settings.threads, settings.threads == 1 ? "" : "s");
    return 0;
  } catch (const std::exception& failure) {
    Log(kLogError, "Img_Bgproc_Init: %dx%d: %s", params->width, params->height, failure.what());
    return -3;
  }
}

int Img_Bgproc_UpdateBlf(EffectsHandle handle, BlfParams* params) {
  effects::Engine* engine = Find(handle, "Img_Bgproc_UpdateBlf");
  if (!engine || !params) return -1;
  // Any non-zero enable counts as on, so 5 is passed as true and logged as 1.
  engine->SetBlur(params->enable != 0);
  Log(kLogInfo, "blur %d", params->enable != 0);
  return 0;
}

int Img_Bgproc_UpdateFb(EffectsHandle handle, FbParams* params) {
  effects::Engine* engine = Find(handle, "Img_Bgproc_UpdateFb");
  if (!engine || !params) return -1;
  engine->SetFaceBeauty(params->enable != 0,
                        {params->smoothing, params->brightening, params->warmth});
  // Logs the three values as the caller passed them, before any clamping.
  Log(kLogInfo, "face beauty %d: smoothing %d, brightening %d, warmth %d", params->enable != 0,
      params->smoothing, params->brightening, params->warmth);
  return 0;
}

int Img_Bgproc_UpdateWle(EffectsHandle handle, WleParams* params) {
  effects::Engine* engine = Find(handle, "Img_Bgproc_UpdateWle");
  if (!engine || !params) return -1;
  engine->SetLowLight(params->enable != 0, params->level);
  Log(kLogInfo, "low light %d: level %d", params->enable != 0, params->level);
  return 0;
}

int Img_Bgproc_UpdateBg(EffectsHandle handle, EffectImage* picture) {
  effects::Engine* engine = Find(handle, "Img_Bgproc_UpdateBg");
  if (!engine) return -1;
  // Null is a valid argument here, unlike the parameters of the other updates, and goes through to
  // the engine as a withdrawal.
  const int set = engine->SetBackground(picture);
  // The message reads picture's size, so this branch relies on -2 coming back only for a non-null
  // picture. The caller sees -1 for both failures; only the log tells them apart.
  if (set == -2) {
    Log(kLogError,
        "Img_Bgproc_UpdateBg: no memory for a copy of the %dx%d picture; the one before stays",
        picture->width, picture->height);
    return -1;
  }
  if (set != 0) {
    Log(kLogError, "Img_Bgproc_UpdateBg: not an I420 picture");
    return -1;
  }
  if (picture) {
    Log(kLogInfo, "background picture %dx%d", picture->width, picture->height);
  } else {
    Log(kLogInfo, "background picture withdrawn");
  }
  return 0;
}

int Img_Bgproc_Run(EffectsHandle handle, EffectImage* frame) {
  if (!handle) return -1;
  effects::Engine* engine = Find(handle, "Img_Bgproc_Run");
  if (!engine) return -1;
  try {
    // Find has released the registry lock by now, so engines behind different handles can run at
    // the same time. The engine's result goes back unchanged.
    return engine->Run(frame);
  } catch (const std::exception& failure) {
    // The engine handles its own allocations; this only keeps anything else inside.
    Log(kLogError, "Img_Bgproc_Run: %s", failure.what());
    return -1;
  }
}

int Img_Bgproc_Deinit(EffectsHandle handle) {
  // Declared outside the locked block so that the engine is destroyed on return, after the mutex
  // is released, and its teardown does not hold up other handles.
  std::unique_ptr<effects::Engine> engine;
  {
    effects::Registry& r = effects::registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.engines.find(reinterpret_cast<uintptr_t>(handle));
    // A second call with the same handle ends here too: its entry is gone and its number is not
    // given out again.
    if (!handle || it == r.engines.end()) {
      Log(kLogError, "Img_Bgproc_Deinit: unknown handle %p", handle);
      return -1;
    }
    // Ownership moves out before the erase, which then destroys just an empty pointer; erasing
    // first would destroy the engine under the lock.
    engine = std::move(it->second);
    r.engines.erase(it);
  }
  Log(kLogInfo, "Img_Bgproc_Deinit");
  return 0;
}

}  // extern "C"
