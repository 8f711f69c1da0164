#pragma once

#include <string>

namespace ostrel {

// The operating system's description of an error number, as the standard I/O layer words it:
// "File exists (os error 17)".
std::string os_error_message(int error_number);

// Throws CommandError with os_error_message(errno).
[[noreturn]] void throw_os_error();

}  // namespace ostrel
