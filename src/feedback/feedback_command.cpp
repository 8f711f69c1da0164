#include "feedback/feedback_command.hpp"

#include "main/command_error.hpp"

namespace ostrel {

void run_feedback(Connection&, const std::string&, const std::string&) {
    throw CommandError("The feedback command is not available in this build");
}

}  // namespace ostrel
