/*
 * Plays the exchange for a worker under test: a test scripts the answers, CreateModule hands out
 * the test's module, and each operation takes its answer from the script and notes an event.
 * Notifications go through a queue to one notifier thread, which calls the observer in posting
 * order. The script and the events are guarded by mutex_, the queue by taskMutex_, and the code
 * here never holds both at once. Waiting tests sleep on changed_ for events and on taskChanged_
 * for deliveries. The static entry points share one process-wide state, which Reset puts back
 * between tests.
 */
#include "exchange/testing/scripted_exchange.h"

#include <cstring>

#include "exchange/frame_layout.h"

namespace exchange::testing {

// The vector starts zeroed, so head fields other than width and height stay 0. The pattern depends
// on the index from the start of the head, not of the pixels: byte 1000 holds 7000 mod 256 = 88.
// As 7 is odd, the values repeat only every 256 bytes.
PreparedFrame::PreparedFrame(int32_t width, int32_t height)
    : bytes(sizeof(PreparedBuffer) + I420FrameBytes(width, height) + 8) {
  buffer()->width = width;
  buffer()->height = height;
  for (size_t i = sizeof(PreparedBuffer); i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
}

const char* ExchangeOperationName(ExchangeOperation operation) {
  switch (operation) {
    case ExchangeOperation::Connect:
      return "Connect";
    case ExchangeOperation::ReturnProcessedBuffer:
      return "ReturnProcessedBuffer";
    case ExchangeOperation::RetrievePreparedBuffer:
      return "RetrievePreparedBuffer";
    case ExchangeOperation::NotifyState:
      return "NotifyState";
    case ExchangeOperation::GetResolution:
      return "GetResolution";
    case ExchangeOperation::GetFunctionParams:
      return "GetFunctionParams";
    case ExchangeOperation::DestroyModule:
      return "DestroyModule";
    case ExchangeOperation::Marker:
      return "Marker";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler can warn
  // when a new operation has no name here.
  return "?";
}

// The thread starts at once and uses the queue and its mutex, so notifier_ must stay the last
// member declared: members are initialized in that order.
ScriptedExchange::ScriptedExchange() : notifier_([this] { NotifierMain(); }) {}

// Notifications still queued are delivered before the join returns, so the observer must live
// until then. Destroying the object from the notifier thread would make it join itself.
ScriptedExchange::~ScriptedExchange() {
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    stopping_ = true;
  }
  taskChanged_.notify_all();
  notifier_.join();
}

void ScriptedExchange::QueueRetrieval(int result, PreparedBuffer* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  retrievals_.push_back({result, buffer, 0, nullptr});
}

// Scripted with result 0. A `bytes` of 0 would make this an ordinary retrieval that hands over
// `shared` itself, as heldBytes is what selects the view.
void ScriptedExchange::QueueHeldRetrieval(PreparedBuffer* shared, size_t bytes,
                                          std::function<void(PreparedBuffer*)> hostWrites) {
  std::lock_guard<std::mutex> lock(mutex_);
  retrievals_.push_back({0, shared, bytes, std::move(hostWrites)});
}

void ScriptedExchange::SetDefaultRetrieval(int result, PreparedBuffer* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultRetrieval_ = {result, buffer, 0, nullptr};
}

void ScriptedExchange::SetResolution(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

void ScriptedExchange::SetFunctionParams(const FunctionParams& params, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = params;
  paramsResult_ = result;
}

void ScriptedExchange::QueueFunctionParamsResult(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  paramsResults_.push_back(result);
}

void ScriptedExchange::DuringNextFunctionParams(std::function<void()> during) {
  std::lock_guard<std::mutex> lock(mutex_);
  duringFunctionParams_ = std::move(during);
}

void ScriptedExchange::ExitAfterReturns(uint64_t returns) {
  std::lock_guard<std::mutex> lock(mutex_);
  exitAfterReturns_ = returns;
}

void ScriptedExchange::ExitOnConnect(bool exit, int32_t reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  exitOnConnect_ = exit;
  exitOnConnectReason_ = reason;
}

void ScriptedExchange::SetRecording(bool record) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = record;
}

void ScriptedExchange::SetObserver(SharedBufferObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

// The notifications carry the numbers 0 to count - 1, so a count of 3 gives 0, 1, 2. They are
// independent of the slot that RetrievePreparedBuffer fills in.
void ScriptedExchange::PostFramesPrepared(int count) {
  for (int i = 0; i < count; ++i) {
    Post([i](SharedBufferObserver* observer) { observer->OnBufferPrepared(i); });
  }
}

// The size is read at delivery, not at posting, so two changes made before the thread gets here
// are both announced with the later size. The lock is dropped before the call because the observer
// may ask GetResolution, which takes mutex_ too.
void ScriptedExchange::PostResolutionChanged() {
  Post([this](SharedBufferObserver* observer) {
    int32_t width;
    int32_t height;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      width = width_;
      height = height_;
    }
    observer->OnResolutionChanged(width, height);
  });
}

void ScriptedExchange::PostFunctionChanged() {
  Post([](SharedBufferObserver* observer) { observer->OnFunctionChanged(); });
}

void ScriptedExchange::PostExit(int32_t reason) {
  Post([reason](SharedBufferObserver* observer) { observer->OnProcessNormalExit(reason); });
}

void ScriptedExchange::Post(std::function<void(SharedBufferObserver*)> task) {
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    tasks_.push_back(std::move(task));
    ++tasksPosted_;
  }
  taskChanged_.notify_all();
}

// The target is fixed on entry, so later posts do not prolong the wait: with 5 posted and 3 done,
// it ends at 5. A task must not call this, since its own delivery counts as done only after it
// returns.
void ScriptedExchange::WaitNotificationsDelivered() {
  std::unique_lock<std::mutex> lock(taskMutex_);
  const uint64_t target = tasksPosted_;
  taskChanged_.wait(lock, [&] { return tasksDone_ >= target; });
}

void ScriptedExchange::NotifierMain() {
  std::unique_lock<std::mutex> lock(taskMutex_);
  for (;;) {
    taskChanged_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to deliver
    std::function<void(SharedBufferObserver*)> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs without taskMutex_, so an observer may post further notifications from inside
    // its callback.
    lock.unlock();
    SharedBufferObserver* observer;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      observer = observer_;
    }
    // The observer is looked up at each delivery, so a change by SetObserver also affects tasks
    // already queued. With no observer the task is dropped, yet still counted as done, or
    // WaitNotificationsDelivered would never end.
    if (observer != nullptr) task(observer);
    lock.lock();
    ++tasksDone_;
    // The condition variable serves both this thread and those in WaitNotificationsDelivered,
    // hence notify_all: waking just one could pick the wrong waiter.
    taskChanged_.notify_all();
  }
}

std::vector<ExchangeEvent> ScriptedExchange::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<ExchangeEvent> ScriptedExchange::EventsOf(ExchangeOperation operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ExchangeEvent> out;
  for (const ExchangeEvent& event : events_) {
    if (event.operation == operation) out.push_back(event);
  }
  return out;
}

// Codes in the order reported. StateFrameProcessed is absent for the time recording was off.
std::vector<int32_t> ScriptedExchange::States() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int32_t> out;
  for (const ExchangeEvent& event : events_) {
    if (event.operation == ExchangeOperation::NotifyState) out.push_back(event.value);
  }
  return out;
}

std::vector<ExchangeOperation> ScriptedExchange::Sequence(bool withMarkers) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ExchangeOperation> out;
  for (const ExchangeEvent& event : events_) {
    if (withMarkers || event.operation != ExchangeOperation::Marker) {
      out.push_back(event.operation);
    }
  }
  return out;
}

void ScriptedExchange::Mark(int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExchangeEvent event{ExchangeOperation::Marker};
  event.value = value;
  RecordLocked(std::move(event));
}

uint64_t ScriptedExchange::ReturnCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return returns_;
}

// `done` is called with mutex_ held, so it must look only at the events passed in; calling
// Events() or ReturnCount() from it would lock the mutex twice. It is tested before any sleep, so
// events that already came satisfy it at once, and once more at the timeout.
bool ScriptedExchange::WaitFor(const std::function<bool(const std::vector<ExchangeEvent>&)>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool ScriptedExchange::WaitForState(int32_t code, std::chrono::milliseconds timeout) {
  return WaitForStateCount(code, 1, timeout);
}

bool ScriptedExchange::WaitForOperation(ExchangeOperation operation,
                                        std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<ExchangeEvent>& events) {
        for (const ExchangeEvent& event : events) {
          if (event.operation == operation) return true;
        }
        return false;
      },
      timeout);
}

// Counts from the first recorded event, not from this call: if the code was reported twice before,
// a count of 3 waits for one more.
bool ScriptedExchange::WaitForStateCount(int32_t code, size_t count,
                                         std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<ExchangeEvent>& events) {
        size_t seen = 0;
        for (const ExchangeEvent& event : events) {
          if (event.operation == ExchangeOperation::NotifyState && event.value == code) ++seen;
        }
        return seen >= count;
      },
      timeout);
}

// The caller holds mutex_. With recording off the event is discarded, but waiters are still woken.
void ScriptedExchange::RecordLocked(ExchangeEvent event) {
  if (recording_) events_.push_back(std::move(event));
  changed_.notify_all();
}

int ScriptedExchange::Connect(const char* name, int32_t role, SharedBufferObserver* observer) {
  bool exit;
  int32_t reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ExchangeEvent event{ExchangeOperation::Connect};
    // Copies the full field, zero bytes included, so `name` must point to at least
    // kChannelNameFieldSize readable bytes and not just to a terminated string.
    if (name != nullptr) event.name.assign(name, kChannelNameFieldSize);
    event.role = role;
    event.observer = observer;
    // The first observer stays: one set by SetObserver beforehand, or by an earlier Connect, is
    // not replaced.
    if (observer_ == nullptr) observer_ = observer;
    exit = exitOnConnect_;
    reason = exitOnConnectReason_;
    RecordLocked(std::move(event));
  }
  // Posted after the Connect event is recorded. The notifier thread may deliver it before or after
  // this call returns.
  if (exit) PostExit(reason);
  return 0;
}

int ScriptedExchange::ReturnProcessedBuffer(PreparedBufferRef* ref) {
  bool exit = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The view is found by the address of its bytes; a ref to any other buffer changes no view but
    // still counts as a return. The whole view is copied back, head included, so it overwrites
    // what hostWrites put in the shared frame. handedBack keeps a second return of the same view
    // from copying the spoiled bytes over that frame.
    for (HeldView& view : heldViews_) {
      if (ref == nullptr || view.handedBack ||
          reinterpret_cast<uint8_t*>(ref->buffer) != view.bytes.data()) {
        continue;
      }
      std::memcpy(view.shared, view.bytes.data(), view.bytes.size());
      std::memset(view.bytes.data(), 0xdb, view.bytes.size());
      view.handedBack = true;
    }
    ++returns_;
    // Equality makes the exit fire once: with 3 set, the third return triggers it and the fourth
    // does not. 0 turns it off, and a number already passed has no effect.
    exit = exitAfterReturns_ != 0 && returns_ == exitAfterReturns_;
    if (recording_) {
      ExchangeEvent event{ExchangeOperation::ReturnProcessedBuffer};
      if (ref != nullptr) event.ref = *ref;
      event.refAddress = ref;
      RecordLocked(std::move(event));
    } else {
      changed_.notify_all();
    }
  }
  // mutex_ must be free here, as the notifier thread takes it to look up the observer; waiting
  // with it held would deadlock. For the same reason as in WaitNotificationsDelivered, an observer
  // callback must not make the return that triggers the exit.
  if (exit) {
    PostExit();
    WaitNotificationsDelivered();
  }
  return 0;
}

int ScriptedExchange::RetrievePreparedBuffer(PreparedBufferRef* ref) {
  ScriptedRetrieval retrieval = defaultRetrieval_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!retrievals_.empty()) {
      retrieval = retrievals_.front();
      retrievals_.pop_front();
    }
    PreparedBuffer* handedOver = retrieval.buffer;
    // The bytes are copied now, so the view keeps the head as it stood at the hand-over. Adding to
    // the deque leaves earlier views where they are, so pointers the worker already holds stay
    // valid.
    if (retrieval.heldBytes != 0) {
      const auto* shared = reinterpret_cast<const uint8_t*>(retrieval.buffer);
      heldViews_.push_back(
          {retrieval.buffer, std::vector<uint8_t>(shared, shared + retrieval.heldBytes), false});
      handedOver = reinterpret_cast<PreparedBuffer*>(heldViews_.back().bytes.data());
    }
    ExchangeEvent event{ExchangeOperation::RetrievePreparedBuffer};
    event.value = retrieval.result;
    event.refAddress = ref;
    if (ref != nullptr) {
      // What the worker handed in, so a test can see that it was zeroed.
      event.ref = *ref;
      ref->buffer = handedOver;
      // The same slot for every retrieval; returns are matched by buffer address, not by slot.
      ref->slot = 7;
    }
    if (recording_) RecordLocked(std::move(event));
  }
  // Runs on the shared frame, not on the view, before the worker gets its answer, and without
  // mutex_, so it may call back into this object.
  if (retrieval.hostWrites) retrieval.hostWrites(retrieval.buffer);
  return retrieval.result;
}

// With recording off, StateFrameProcessed leaves no event, so a wait for a new one runs into its
// timeout. Other codes are appended directly, because RecordLocked would discard them.
int ScriptedExchange::NotifyState(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recording_ || code != StateFrameProcessed) {
    ExchangeEvent event{ExchangeOperation::NotifyState};
    event.value = code;
    if (recording_) {
      RecordLocked(std::move(event));
    } else {
      events_.push_back(std::move(event));  // states other than 2 are kept even then
      changed_.notify_all();
    }
  }
  return 0;
}

int ScriptedExchange::GetResolution(int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> lock(mutex_);
  *width = width_;
  *height = height_;
  RecordLocked(ExchangeEvent{ExchangeOperation::GetResolution});
  return 0;
}

int ScriptedExchange::GetFunctionParams(FunctionParams* params) {
  std::function<void()> during;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the member, so the function runs only once. It is called without mutex_ and
    // before the answer is read, so a SetFunctionParams inside it already shows in this answer.
    during.swap(duringFunctionParams_);
  }
  if (during) during();
  std::lock_guard<std::mutex> lock(mutex_);
  int result = paramsResult_;
  // Queued results go first, one per call: after queuing -1 over a default of 0, the first call
  // returns -1 and the next 0. On a nonzero result *params is left untouched.
  if (!paramsResults_.empty()) {
    result = paramsResults_.front();
    paramsResults_.pop_front();
  }
  ExchangeEvent event{ExchangeOperation::GetFunctionParams};
  event.value = result;
  RecordLocked(std::move(event));
  if (result == 0) *params = params_;
  return result;
}

// Recorded even with recording off, so a test can still see where the destruction falls among the
// kept events.
void ScriptedExchange::NoteDestroyed() {
  std::lock_guard<std::mutex> lock(mutex_);
  ExchangeEvent event{ExchangeOperation::DestroyModule};
  if (recording_) {
    RecordLocked(std::move(event));
  } else {
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
}

namespace {

// `module` is borrowed from the test, which must keep it alive while the worker uses it. Both
// counts include calls that return a failure.
struct StaticState {
  std::mutex mutex;
  int createResult = 0;
  int destroyResult = DestroyedAfterJoin;
  ScriptedExchange* module = nullptr;
  ExchangeLogCallback callback = nullptr;
  int creates = 0;
  int destroys = 0;
};

// Built on first use, which the language makes safe across threads, so it does not depend on the
// initialization order of other globals.
StaticState& Statics() {
  static StaticState state;
  return state;
}

}  // namespace

void ExchangeStatics::Reset(ScriptedExchange* module) {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.createResult = 0;
  state.destroyResult = DestroyedAfterJoin;
  state.module = module;
  state.callback = nullptr;
  state.creates = 0;
  state.destroys = 0;
}

void ExchangeStatics::SetCreateResult(int result) {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.createResult = result;
}

void ExchangeStatics::SetDestroyResult(int result) {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.destroyResult = result;
}

ExchangeLogCallback ExchangeStatics::LogCallback() {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.callback;
}

int ExchangeStatics::CreateCount() {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.creates;
}

int ExchangeStatics::DestroyCount() {
  StaticState& state = Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.destroys;
}

// LogCallback returns a copy and releases the mutex, so the callback may itself call into the
// static functions without deadlocking.
bool ExchangeStatics::EmitLog(int32_t level, const char* text, int32_t length) {
  ExchangeLogCallback callback = LogCallback();
  if (callback == nullptr) return false;
  callback(level, text, length);
  return true;
}

}  // namespace exchange::testing

using exchange::testing::ScriptedExchange;

int SharedBufferExchangeApi::SetLogCallback(ExchangeLogCallback callback) {
  exchange::testing::StaticState& state = exchange::testing::Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.callback = callback;
  return 0;
}

// A scripted failure is counted but leaves `module` as it was. Each success hands out the same
// object, or null if Reset was given null.
int SharedBufferExchangeApi::CreateModule(SharedBufferExchangeApi*& module) {
  exchange::testing::StaticState& state = exchange::testing::Statics();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.creates;
  if (state.createResult != 0) return state.createResult;
  module = state.module;
  return 0;
}

int SharedBufferExchangeApi::DestroyModule(SharedBufferExchangeApi*& module) {
  exchange::testing::StaticState& state = exchange::testing::Statics();
  ScriptedExchange* scripted = nullptr;
  int result;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.destroys;
    // The cast is unchecked, so `module` must be a ScriptedExchange or null; null stays null and
    // is still counted.
    scripted = static_cast<ScriptedExchange*>(module);
    result = state.destroyResult;
  }
  // The test owns the module; it is only marked as destroyed here.
  if (scripted != nullptr) scripted->NoteDestroyed();
  // Cleared whatever result is returned, so the caller loses its pointer even on a scripted
  // failure.
  module = nullptr;
  return result;
}
