#pragma once

#include <string>
#include <utility>

#include "main/command_error.hpp"

namespace ostrel::test {

// The message of the CommandError that the operation throws, for comparing with the text a
// user would see; "(no failure)" when it succeeds.
template <typename Operation>
std::string failure_of(Operation&& operation) {
    try {
        std::forward<Operation>(operation)();
    } catch (const CommandError& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace ostrel::test
