// A scripted stand-in for the shared-buffer exchange: a module whose answers a test sets up
// in advance, that records every operation in order, calls the observer's notifications from
// a thread of its own, and lets a test wait for what the worker reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "external/shared_buffer_exchange.h"

namespace exchange::testing {

// A frame in memory laid out as the exchange hands it over: the head, then I420 pixels of a
// fixed pattern, and 8 bytes more.
struct PreparedFrame {
  PreparedFrame(int32_t width, int32_t height);
  PreparedBuffer* buffer() { return reinterpret_cast<PreparedBuffer*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

enum class ExchangeOperation {
  Connect,
  ReturnProcessedBuffer,
  RetrievePreparedBuffer,
  NotifyState,
  GetResolution,
  GetFunctionParams,
  DestroyModule,
  Marker,  // put in by a test, to mark a point between the worker's operations
};

const char* ExchangeOperationName(ExchangeOperation operation);

struct ExchangeEvent {
  explicit ExchangeEvent(ExchangeOperation done) : operation(done) {}

  ExchangeOperation operation;
  int32_t value = 0;        // NotifyState's code, RetrievePreparedBuffer's scripted result, marker
  PreparedBufferRef ref{};  // as given to ReturnProcessedBuffer, or as handed out on retrieval
  const void* refAddress = nullptr;  // where the worker keeps that record
  std::string name;                  // Connect: the whole 208-byte field
  int32_t role = 0;
  SharedBufferObserver* observer = nullptr;
};

struct ScriptedRetrieval {
  int result;
  PreparedBuffer* buffer;  // written into the record even when `result` is a failure
  size_t heldBytes = 0;    // not 0: `buffer` is the host's frame, handed over as a held view
  std::function<void(PreparedBuffer*)> hostWrites;
};

class ScriptedExchange : public SharedBufferExchangeApi {
 public:
  ScriptedExchange();
  ~ScriptedExchange() override;

  // --- Script -------------------------------------------------------------------------------
  void QueueRetrieval(int result, PreparedBuffer* buffer);
  // A frame handed over as the exchange holds it: the worker gets a view of the host's frame
  // `shared` (`bytes` long, head included) whose head is the one the exchange checked at the
  // hand-over. `hostWrites` runs just after the hand-over, as a host that writes its memory
  // while the worker holds the frame; what it writes to the head does not reach the view. The
  // view goes back into `shared` when the frame is handed back, and is spoiled then, as the
  // worker may use it no longer. (The exchange makes a frame's first page private, where the
  // head lies; this view is private as a whole, which a test that writes the head cannot tell.)
  void QueueHeldRetrieval(PreparedBuffer* shared, size_t bytes,
                          std::function<void(PreparedBuffer*)> hostWrites);
  // Used once the queue is empty; by default -1 with no buffer.
  void SetDefaultRetrieval(int result, PreparedBuffer* buffer);
  void SetResolution(int32_t width, int32_t height);
  void SetFunctionParams(const FunctionParams& params, int result = 0);
  // Answers of GetFunctionParams, one each, before falling back to SetFunctionParams'.
  void QueueFunctionParamsResult(int result);
  // Runs `during` once, inside the next GetFunctionParams before it answers, as a host whose
  // next change comes while the worker reads the settings.
  void DuringNextFunctionParams(std::function<void()> during);
  // After the n-th ReturnProcessedBuffer the notifier thread delivers the exit notification,
  // and the return completes only once it has been delivered.
  void ExitAfterReturns(uint64_t returns);
  // Connect delivers the exit notification, with `reason`, from the notifier thread.
  void ExitOnConnect(bool exit, int32_t reason = ExitWorkEnded);
  // Operations are counted but not recorded (for measurements that must not allocate).
  void SetRecording(bool record);

  // --- Notifications, delivered in order from the notifier thread -------------------------
  // The observer is the one given to Connect unless set here.
  void SetObserver(SharedBufferObserver* observer);
  void PostFramesPrepared(int count);
  void PostResolutionChanged();
  void PostFunctionChanged();
  void PostExit(int32_t reason = ExitWorkEnded);
  void Post(std::function<void(SharedBufferObserver*)> task);
  // Blocks until every posted notification has been delivered.
  void WaitNotificationsDelivered();

  // --- Records ------------------------------------------------------------------------------
  std::vector<ExchangeEvent> Events() const;
  std::vector<ExchangeEvent> EventsOf(ExchangeOperation operation) const;
  std::vector<int32_t> States() const;
  std::vector<ExchangeOperation> Sequence(bool withMarkers = true) const;
  void Mark(int32_t value);
  uint64_t ReturnCount() const;

  // Waits until `done` holds for the recorded events; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<ExchangeEvent>&)>& done,
               std::chrono::milliseconds timeout);
  bool WaitForState(int32_t code, std::chrono::milliseconds timeout);
  // Waits until the worker has called `operation` at least once.
  bool WaitForOperation(ExchangeOperation operation, std::chrono::milliseconds timeout);
  bool WaitForStateCount(int32_t code, size_t count, std::chrono::milliseconds timeout);

  // --- The module ---------------------------------------------------------------------------
  int Connect(const char* name, int32_t role, SharedBufferObserver* observer) override;
  int ReturnProcessedBuffer(PreparedBufferRef* ref) override;
  int RetrievePreparedBuffer(PreparedBufferRef* ref) override;
  int NotifyState(int32_t code) override;
  int GetResolution(int32_t* width, int32_t* height) override;
  int GetFunctionParams(FunctionParams* params) override;

  // Called by DestroyModule.
  void NoteDestroyed();

 private:
  void RecordLocked(ExchangeEvent event);
  void NotifierMain();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ExchangeEvent> events_;
  bool recording_ = true;
  uint64_t returns_ = 0;
  uint64_t exitAfterReturns_ = 0;
  bool exitOnConnect_ = false;
  int32_t exitOnConnectReason_ = ExitWorkEnded;
  std::deque<ScriptedRetrieval> retrievals_;
  struct HeldView {
    PreparedBuffer* shared;
    std::vector<uint8_t> bytes;
    bool handedBack;
  };
  std::deque<HeldView> heldViews_;  // kept to the end, so that a late use reads spoiled bytes
  ScriptedRetrieval defaultRetrieval_{-1, nullptr, 0, nullptr};
  int32_t width_ = 0;
  int32_t height_ = 0;
  FunctionParams params_{};
  int paramsResult_ = 0;
  std::deque<int> paramsResults_;
  std::function<void()> duringFunctionParams_;
  SharedBufferObserver* observer_ = nullptr;

  // The notifier thread and its queue.
  std::mutex taskMutex_;
  std::condition_variable taskChanged_;
  std::deque<std::function<void(SharedBufferObserver*)>> tasks_;
  uint64_t tasksPosted_ = 0;
  uint64_t tasksDone_ = 0;
  bool stopping_ = false;
  std::thread notifier_;
};

// The static side of the exchange: what CreateModule hands out and what was registered.
struct ExchangeStatics {
  // Forgets everything: CreateModule returns 0 and hands out `module` (which may be null).
  static void Reset(ScriptedExchange* module);
  static void SetCreateResult(int result);
  // What DestroyModule returns; DestroyedAfterJoin unless set.
  static void SetDestroyResult(int result);
  static ExchangeLogCallback LogCallback();
  static int CreateCount();
  static int DestroyCount();
  // Delivers a message through the registered callback; false when none is registered.
  static bool EmitLog(int32_t level, const char* text, int32_t length);
};

}  // namespace exchange::testing
