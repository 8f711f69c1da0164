#pragma once

#include <stdexcept>
#include <string>

namespace ostrel {

// The one failure of the program: a message of one line that the driver prints as it is.
class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ostrel
