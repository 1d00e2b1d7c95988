// The smallest worker that keeps the exchange's contract: it joins the channel named by its
// last argument, reports 16 after each resolution change, hands every frame back unchanged
// with state 2, and on the end of the work reports 32 and exits 0. The exchange's warnings and
// errors go to standard error. With EXCHANGE_TEST_WORKER_STAMP set it acts on each frame as an
// effects library would, by the size in the frame's head: it reads every pixel of that size and
// then writes the width and height it acted on into the first 8 pixel bytes. For the host's
// tests of workers that never join: EXCHANGE_TEST_WORKER_EXIT=<code> ends it at once with that
// code, EXCHANGE_TEST_WORKER_IDLE keeps it waiting, unjoined, until it is killed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "external/shared_buffer_exchange.h"

namespace {

class Loop : public SharedBufferObserver {
 public:
  void OnBufferPrepared(int32_t) override { Note(&frames_); }
  void OnResolutionChanged(int32_t, int32_t) override { Note(&resolutions_); }
  void OnNotification3(int32_t) override {}
  void OnProcessNormalExit(int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    wakeup_.notify_one();
  }
  void OnNotification5(int32_t) override {}
  void OnNotification6(int32_t) override {}
  void OnFunctionChanged() override {}

  void Run(SharedBufferExchangeApi* exchange) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wakeup_.wait(lock, [&] { return !running_ || frames_ > 0 || resolutions_ > 0; });
      if (!running_) return;
      bool frame = frames_ > 0, resolution = resolutions_ > 0;
      if (frame) --frames_;
      if (resolution) resolutions_ = 0;
      lock.unlock();
      if (frame) {
        PreparedBufferRef ref{};
        if (exchange->RetrievePreparedBuffer(&ref) == 0) {
          if (stamp_) Stamp(ref.buffer);
          exchange->ReturnProcessedBuffer(&ref);
          exchange->NotifyState(StateFrameProcessed);
        }
      }
      if (resolution) exchange->NotifyState(StateResolutionApplied);
      lock.lock();
    }
  }

 private:
  static void Stamp(PreparedBuffer* buffer) {
    const int32_t width = buffer->width;
    const int32_t height = buffer->height;
    uint8_t* pixels = PreparedBufferPixels(buffer);
    const size_t bytes =
        static_cast<size_t>(width) * height +
        2 * static_cast<size_t>(width / 2 + (width & 1)) * (height / 2 + (height & 1));
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum = sum + pixels[i];
    if (bytes >= 8) {
      // Read again, as a library reads the size it is given more than once.
      std::memcpy(pixels, &buffer->width, sizeof(int32_t));
      std::memcpy(pixels + 4, &buffer->height, sizeof(int32_t));
    }
  }

  void Note(int* counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*counter;
    wakeup_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool running_ = true;
  int frames_ = 0;
  int resolutions_ = 0;
  const bool stamp_ = std::getenv("EXCHANGE_TEST_WORKER_STAMP") != nullptr;
};

void ToStandardError(int32_t level, const char* text, int32_t length) {
  if (level > 2) return;  // warnings and errors only
  std::fprintf(stderr, "%d:%.*s\n", level, length, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (const char* code = std::getenv("EXCHANGE_TEST_WORKER_EXIT")) return std::atoi(code);
  if (std::getenv("EXCHANGE_TEST_WORKER_IDLE") != nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  SharedBufferExchangeApi::SetLogCallback(ToStandardError);
  char field[kChannelNameFieldSize] = {};
  std::strncpy(field, argv[argc - 1], sizeof(field) - 1);
  SharedBufferExchangeApi* exchange = nullptr;
  if (SharedBufferExchangeApi::CreateModule(exchange) != 0) return 1;
  static Loop loop;
  exchange->Connect(field, kConnectAsWorker, &loop);
  loop.Run(exchange);
  exchange->NotifyState(StateClosing);
  SharedBufferExchangeApi::DestroyModule(exchange);
  return 0;
}
