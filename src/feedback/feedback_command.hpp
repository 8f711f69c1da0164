#pragma once

#include <string>

#include "main/connection.hpp"

namespace ostrel {

// The feedback overlay command.
void run_feedback(Connection& connection, const std::string& directory, const std::string& options);

}  // namespace ostrel
