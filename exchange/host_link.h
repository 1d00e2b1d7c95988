// The host's end of a channel on this system: the place a worker reaches, the worker process
// and how it ended, messages with a slot's memory beside them, and that memory. HostChannel
// (host_channel.cc) holds one and keeps everything that is the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange/channel_link.h"
#include "exchange/host_channel.h"

namespace exchange {

// A slot's memory as the host made it.
struct HostSlotMemory {
  uint8_t* address = nullptr;  // the host's view: the PreparedBuffer
  uint64_t bytes = 0;          // of the PreparedBuffer, head and pixels
  // POSIX: the memfd until it has gone to the worker; Windows: the file mapping's handle,
  // which the worker takes from the host and which stays open while the slot lives. -1: none.
  int64_t handle = -1;
};

enum class LinkReady {
  kMessage,       // a message can be received on the connection
  kWorkerExited,  // the started worker has ended; Reap it
  kTimeout,
  kInterrupted,  // a signal came
  kFailed,       // `error` says why
};

class HostLink {
 public:
  HostLink();
  ~HostLink();  // stops listening; the worker is the caller's to end first (EndWorker)
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Makes channel `name` (checked already) where a worker can reach it. -1 with `error` set.
  int Listen(const std::string& name, std::string* error);
  bool listening() const;
  // Nobody else may join: the place a worker reaches goes.
  void StopListening();

  // Starts `workerPath` with the log directory first and the channel name last; its standard
  // input reads nothing and its standard output goes to the host's standard error. -1 with
  // `error` set.
  int StartWorker(const std::string& workerPath, const std::string& logDirectory,
                  const std::string& name, std::string* error);
  int32_t workerProcessId() const;
  // A started worker that has not been reaped.
  bool watchingWorker() const;
  // Collects how the worker ended: waits for it, or only looks when `wait` is false.
  void Reap(bool wait);
  bool reaped() const;
  const WorkerExit& exit() const;
  // Gives a worker that still runs `milliseconds` to leave, then kills it and reaps it.
  void EndWorker(int milliseconds);

  // Until a worker that passed the checks of user and process has a message waiting, or the
  // started worker ends. Refused peers are logged and let go; one that leaves without a word,
  // as a host looking for stale sockets does, goes unlogged.
  LinkReady WaitForCandidate(int64_t deadline, std::string* error);
  // Until the connection has a message waiting, or the started worker ends; messages first.
  // `deadline` -1: no end.
  LinkReady WaitForMessage(int64_t deadline, std::string* error);
  LinkMessage Receive(void* data, size_t capacity);
  // One message, with `memory` beside it unless null. 0, or -1 with `error` set.
  int Send(const void* data, size_t size, HostSlotMemory* memory, std::string* error);
  bool connected() const;
  // Closes the connection (a candidate's or the worker's); the worker sees the channel end.
  void Disconnect();

  // Memory for a slot of `bytes` that the worker can map and never sees shrink.
  int MakeSlotMemory(uint64_t bytes, HostSlotMemory* memory, std::string* error);
  static void FreeSlotMemory(HostSlotMemory* memory);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace exchange
