#pragma once

#include <mutex>
#include <string_view>

namespace ostrel {

// Writes all of data, retrying interrupted writes; returns 0, or the errno that stopped it.
int write_all(int fd, std::string_view data);

// Every write to standard output takes this lock, so that lines from different threads
// never interleave.
std::mutex& stdout_lock();

// Writes one line (a line feed is appended) to standard output in one go; throws
// CommandError with the operating system's error when it cannot.
void print_line(std::string_view line);

// Writes the message and a line feed to standard error; failures are ignored.
void print_error_line(std::string_view message) noexcept;

}  // namespace ostrel
