#include "main/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "main/command_error.hpp"

namespace ostrel {

std::string os_error_message(int error_number) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

void throw_os_error() { throw CommandError(os_error_message(errno)); }

}  // namespace ostrel
