#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

namespace ostrel::test {

// How many threads the process runs now, as /proc lists them; 0 once it has gone.
inline std::size_t thread_count(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(tasks, {}));
}

}  // namespace ostrel::test
