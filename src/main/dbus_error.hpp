#pragma once

#include <sdbus-c++/Error.h>

#include <string>
#include <utility>

#include "main/command_error.hpp"

namespace ostrel {

inline constexpr const char* INCORRECT_TYPE = "incorrect type";

// How a D-Bus failure reads to the user: "Name: description", "Name: no details", or the
// time-out wording for a call that got no answer in time.
std::string dbus_error_message(const sdbus::Error& error);

// Runs one D-Bus operation and turns the library's failure into a CommandError.
template <typename Operation>
decltype(auto) dbus_call(Operation&& operation) {
    try {
        return std::forward<Operation>(operation)();
    } catch (const sdbus::Error& error) {
        throw CommandError(dbus_error_message(error));
    }
}

}  // namespace ostrel
