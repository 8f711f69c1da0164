#pragma once

#include <string>

#include "main/connection.hpp"

namespace ostrel {

// The unique bus name that owns `name` right now, as the message bus tells it.
std::string name_owner(Connection& connection, const std::string& name);

}  // namespace ostrel
