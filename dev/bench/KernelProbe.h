#pragma once

// What the benchmark learns inside the daemon's calls of the emulated kernel (see
// EmulatedKernelCalls.cpp): the latency of each frame from the camera's queueBuffer to the
// node's VIDIOC_QBUF, and the system calls the emulator itself makes inside those calls, which
// are the emulated kernel's work and not the daemon's.

#include <cstdint>
#include <vector>

namespace bench {

namespace probe {

// Starts recording QBUF latencies, forgetting earlier ones.
void startLatencies();
// The latencies recorded since, in microseconds; recording stops.
std::vector<double> takeLatencies();

// System calls counted inside emulated kernel calls while syscall counters were open, less one
// per call: each emulated call stands for one system call of the real kernel.
uint64_t emulatorSyscalls();
void resetEmulatorSyscalls();

}  // namespace probe

}  // namespace bench
