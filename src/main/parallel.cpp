#include "main/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Far beyond any machine; only bounds the search for the kernel's mask size.
constexpr std::size_t MAX_CPUS = std::size_t{1} << 20;

struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

std::size_t hardware_threads() {
    // taskset or a cpuset (a container pinned to some cores) may give us fewer CPUs than the
    // machine has; threads beyond those would only take turns. The mask grows until it holds
    // every CPU the kernel knows of.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= MAX_CPUS; cpus *= 2) {
        const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
        if (!set) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<std::size_t>(std::max(1, CPU_COUNT_S(size, set.get())));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& task) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                task(i);
            } catch (...) {
                errors[i] = std::current_exception();
                failed = true;
            }
        }
    };
    {
        // Declared after everything the workers use, so that their joining comes first.
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min(threads, count);
        helpers.reserve(wanted);
        for (std::size_t t = 1; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                // The threads already running and this one do the work all the same.
                break;
            }
        }
        work();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

}  // namespace ostrel
