#pragma once

// Thread pool of the HIDL transport.
//
// Incoming top-level calls (calls that no thread of this process is waiting on) and death
// notices are served by the pool threads, one piece of work per thread at a time, in arrival
// order. A call the peer makes back into a thread that waits for a reply (a nested call) is
// served by that waiting thread instead, whatever the pool does.
//
// A process that serves calls, or wants death notices, needs a pool thread: either it joins
// (configureRpcThreadpool(1, true), then joinRpcThreadpool() on the thread that is to serve),
// or it lets the transport start background threads (configureRpcThreadpool(n, false)), e.g. a
// client that registers a callback and then waits or works on its main thread. Until a pool
// thread exists, incoming calls and death notices wait.

#include <cstddef>

#include <sys/types.h>

namespace android {
namespace hardware {

// maxThreads threads serve incoming calls; when callerWillJoin is true the caller will be one
// of them (configureRpcThreadpool(1, true): exactly one thread, the joining one) and the other
// maxThreads - 1 start now in the background; otherwise all maxThreads start now. Only the
// first call of a process counts.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);

// Serves incoming calls on the calling thread; does not return. Without an earlier
// configureRpcThreadpool, the pool is this thread alone.
void joinRpcThreadpool();

// Calls of the methods an interface serves on receipt (<hidl/HidlInterface.h>) run on the
// transport's I/O thread as they arrive, so that the frame path costs no hand-off; that thread
// must not wait. isServingOnReceipt() tells a method that it runs there. One that would have to
// wait calls deferToPool() and returns at once, having changed nothing: its answer is dropped
// and the call is served again on a pool thread, where it may wait. Elsewhere deferToPool()
// does nothing. Calls that carry descriptors are always served on the pool.
bool isServingOnReceipt();
void deferToPool();

// The process on whose behalf the calling thread runs: the peer whose call it serves (the
// innermost, for calls nested in each other), else this process.
pid_t getCallingPid();

// The peer whose call the calling thread serves (the innermost), whatever CallingIdentityScope
// says; this process when it serves none. For a service that acts for itself and still records
// who asked it to.
pid_t getServedPid();

// Whether the calling thread serves a one-way call of a peer: nobody will see what it answers,
// so a method that refuses such a call must undo on its own what the caller cannot.
bool isServingOnewayCall();

// While it lives, the calling thread runs on this process's own behalf (getCallingPid() gives
// this process), as when a service calls a client of its own accord inside the call it serves.
// Calls that reach the thread from peers meanwhile still have their peer as caller.
class CallingIdentityScope {
public:
    CallingIdentityScope();
    ~CallingIdentityScope();
    CallingIdentityScope(const CallingIdentityScope&) = delete;
    CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

private:
    pid_t mOuterCaller;
};

}  // namespace hardware
}  // namespace android
