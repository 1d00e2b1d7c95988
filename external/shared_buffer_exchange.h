// The shared-buffer exchange as the worker sees it: the module interface, the observer
// through which notifications arrive, and the records that cross between the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/exchange_export.h"
#include "external/function_params.h"

// A frame in shared memory: a 12-byte head followed by the I420 pixels (Y, U, V planes one
// after another, luma stride = width, chroma planes ceil(width/2) x ceil(height/2)).
struct PreparedBuffer {
  int32_t width;
  int32_t height;
  uint32_t sequence;  // the exchange's own word; the worker never reads it
};
static_assert(sizeof(PreparedBuffer) == 12, "PreparedBuffer head is 12 bytes");
static_assert(offsetof(PreparedBuffer, width) == 0, "width at 0");
static_assert(offsetof(PreparedBuffer, height) == 4, "height at 4");
static_assert(offsetof(PreparedBuffer, sequence) == 8, "sequence at 8");

constexpr size_t kPreparedBufferPixelOffset = 12;

inline uint8_t* PreparedBufferPixels(PreparedBuffer* buffer) {
  return reinterpret_cast<uint8_t*>(buffer) + kPreparedBufferPixelOffset;
}

// How a prepared frame is handed over and handed back. The worker zeroes it before
// retrieval, reads only `buffer`, and returns the very same record.
struct PreparedBufferRef {
  PreparedBuffer* buffer;
  uint32_t slot;  // the exchange's own word
};
static_assert(offsetof(PreparedBufferRef, buffer) == 0, "buffer address at 0");
static_assert(offsetof(PreparedBufferRef, slot) == sizeof(void*), "slot word after the address");

// State codes the worker reports with NotifyState.
enum : int32_t {
  StateFrameProcessed = 2,
  StateResolutionApplied = 16,
  StateClosing = 32,
  StateEffectsInitFailed = 128,
};

// Reasons the exchange gives with OnProcessNormalExit. The worker reads none of them.
enum : int32_t {
  ExitWorkEnded = 0,         // the host ended the work, or went away after the worker joined
  ExitChannelNotJoined = 1,  // the worker could not join its channel; the exchange logged why
};

// What DestroyModule says of the module it released.
enum : int32_t {
  DestroyedAfterJoin = 0,    // the module had joined its channel
  DestroyedNeverJoined = 1,  // it never joined one; the exchange logged why
};

// Length of the channel-name field that Connect takes; a name holds at most 207 bytes.
constexpr size_t kChannelNameFieldSize = 208;

// The role code the worker joins a channel with.
constexpr int32_t kConnectAsWorker = 2;

// Receives the exchange's notifications, on the exchange's own threads.
class SharedBufferObserver {
 public:
  virtual ~SharedBufferObserver() = default;
  virtual void OnBufferPrepared(int32_t slot) = 0;
  virtual void OnResolutionChanged(int32_t width, int32_t height) = 0;
  virtual void OnNotification3(int32_t code) = 0;
  virtual void OnProcessNormalExit(int32_t reason) = 0;
  virtual void OnNotification5(int32_t code) = 0;
  virtual void OnNotification6(int32_t code) = 0;
  virtual void OnFunctionChanged() = 0;
};

// level, text, length in bytes (text need not end with a NUL).
typedef void (*ExchangeLogCallback)(int32_t level, const char* text, int32_t length);

// The exchange module. The operations are virtual in a fixed table order; the reserved slots
// are never called by the worker and return -1.
class BLUR_EXCHANGE_API SharedBufferExchangeApi {
 public:
  static int SetLogCallback(ExchangeLogCallback callback);
  // 0: `module` was created.
  static int CreateModule(SharedBufferExchangeApi*& module);
  // Releases the module and nulls the pointer; DestroyedAfterJoin or DestroyedNeverJoined, -1
  // without a module.
  static int DestroyModule(SharedBufferExchangeApi*& module);

  virtual int Reserved0();
  // `name` is a 208-byte field holding the channel name, zero-filled behind it.
  virtual int Connect(const char* name, int32_t role, SharedBufferObserver* observer) = 0;
  virtual int Reserved1();
  virtual int ReturnProcessedBuffer(PreparedBufferRef* ref) = 0;
  // 0 or 1: a buffer was handed over in `ref`; anything else is a failure.
  virtual int RetrievePreparedBuffer(PreparedBufferRef* ref) = 0;
  virtual int NotifyState(int32_t code) = 0;
  virtual int Reserved2();
  virtual int GetResolution(int32_t* width, int32_t* height) = 0;
  virtual int Reserved3();
  virtual int Reserved4();
  virtual int Reserved5();
  // 0: `params` was filled.
  virtual int GetFunctionParams(FunctionParams* params) = 0;

 protected:
  SharedBufferExchangeApi() = default;
  // Modules are destroyed through DestroyModule only.
  virtual ~SharedBufferExchangeApi() = default;
  SharedBufferExchangeApi(const SharedBufferExchangeApi&) = delete;
  SharedBufferExchangeApi& operator=(const SharedBufferExchangeApi&) = delete;
};

inline int SharedBufferExchangeApi::Reserved0() { return -1; }
inline int SharedBufferExchangeApi::Reserved1() { return -1; }
inline int SharedBufferExchangeApi::Reserved2() { return -1; }
inline int SharedBufferExchangeApi::Reserved3() { return -1; }
inline int SharedBufferExchangeApi::Reserved4() { return -1; }
inline int SharedBufferExchangeApi::Reserved5() { return -1; }
