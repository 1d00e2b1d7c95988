// The steps every host takes around a HostChannel: a channel name of its own, the wait for
// the worker's answer to a frame size, the wait for a failed worker's exit, and how that exit
// reads in a host's message.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "exchange/host_channel.h"

namespace exchange {

// A name no other channel has: "<prefix>-<process id>-<count>-<time>", the count telling apart
// the channels one process makes within one tick of the clock.
std::string FreshChannelName(const std::string& prefix);

// Announces width x height and waits up to `timeoutMilliseconds` for the worker's answer,
// waiting on after a signal unless `interrupted` (null: never) has been set. The answer,
// StateResolutionApplied (16) or StateEffectsInitFailed (128); 0 when none came in time (with
// `error` saying so) or `interrupted` was set first; -1 on a channel failure (LastError()).
int ApplyResolutionWithin(HostChannel* channel, int32_t width, int32_t height,
                          int32_t timeoutMilliseconds, const volatile sig_atomic_t* interrupted,
                          std::string* error);

// After a channel call failed: a worker that died breaks the channel moments before its exit
// is seen, and how it ended is the news. Waits up to `timeoutMilliseconds` for the exit, giving
// each event that comes meanwhile to `take` (frames in it are the caller's to release), and
// stops early once the worker's exit was taken, when `take` returns false, when the channel
// fails or when `interrupted` (null: never) is set. -1 when the channel failed (LastError()),
// else 0.
int AwaitWorkerExit(HostChannel* channel, int32_t timeoutMilliseconds,
                    const volatile sig_atomic_t* interrupted,
                    const std::function<bool(const HostEvent&)>& take);

// How the worker ended, to follow "the worker": "ended with exit status 1", "was killed by
// signal 9 (SIGKILL)", "ended" when unknown.
std::string DescribeWorkerEnd(const WorkerExit& exit);

}  // namespace exchange
