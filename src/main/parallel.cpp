#include "main/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel {

std::size_t hardware_threads() {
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
