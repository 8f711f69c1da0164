#pragma once

#include <cstddef>
#include <functional>

namespace ostrel {

// How many threads the process can run at once: the CPUs it may run on; at least 1.
std::size_t hardware_threads();

// Runs task(i) for every i in [0, count) on up to `threads` threads, the calling thread being
// one of them, and returns once every thread has been joined. After a task throws, no further
// task starts; the exception of the lowest failed index is rethrown. A thread that cannot be
// started only means fewer threads.
void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& task);

}  // namespace ostrel
