/*
 * Writes whole lines with raw write calls. print_line appends the line feed first and writes under
 * the shared stdout lock. It throws only after the lock is released.
 */
#include "main/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "main/os_error.hpp"

namespace ostrel {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

void print_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    int error = 0;
    {
        std::lock_guard guard(stdout_lock());
        error = write_all(STDOUT_FILENO, text);
    }
    if (error != 0) {
        // throw_os_error reads errno, so the saved error is restored first.
        errno = error;
        throw_os_error();
    }
}

void print_error_line(std::string_view message) noexcept {
    try {
        std::string text(message);
        text.push_back('\n');
        (void)write_all(STDERR_FILENO, text);
    } catch (...) {
    }
}

}  // namespace ostrel
