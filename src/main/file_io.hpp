#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Creates or truncates the file (default permissions) and writes the content whole; throws
// CommandError with the operating system's error.
void write_file(const std::string& path, std::string_view content);

}  // namespace ostrel
