#include "main/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feedback/feedback_command.hpp"
#include "main/activation.hpp"
#include "main/capture.hpp"
#include "main/command_error.hpp"
#include "main/connection.hpp"
#include "main/output.hpp"
#include "main/readiness.hpp"
#include "main/records.hpp"
#include "main/utf8.hpp"

namespace ostrel {
namespace {

constexpr const char* USAGE =
    "Expected check, capture <directory>, feedback <directory> <options>, or activate "
    "<directory> <pid> <title>";

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs the command named by args[1] and returns its result line, or nothing when the
// command prints its own lines.
std::optional<std::string> dispatch(Connection& connection, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        throw CommandError(USAGE);
    }
    const std::string& command = args[1];
    const std::size_t count = args.size() - 2;
    if (command == "check") {
        check_capture_ready(connection);
        nlohmann::json line = {{"ready", true}};
        line["feedbackAvailable"] = feedback_available(connection);
        return compact(line);
    }
    if (command == "capture" && count == 1) {
        const std::optional<Window> window = capture_window(connection, args[2]);
        return compact({{"window", window ? window_to_json(*window) : nlohmann::json(nullptr)}});
    }
    if (command == "feedback" && count == 2) {
        run_feedback(connection, args[2], args[3]);
        return std::nullopt;
    }
    if (command == "activate" && count == 3) {
        activate_window(connection, args[2], args[3], args[4]);
        return std::string(R"({"activated":true})");
    }
    throw CommandError(USAGE);
}

}  // namespace

int run_main(int argc, char** argv) {
    // A closed standard stream would hand its number to the next descriptor we open, and our
    // output would go into the D-Bus library's event descriptors: park it on /dev/null.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            (void)::open("/dev/null", O_RDWR);
        }
    }
    // A reader that has gone, or a file-size limit reached, must turn our writes into errors
    // that we report, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    std::unique_ptr<OpenConnection> connection;
    try {
        for (const std::string& arg : args) {
            if (!is_valid_utf8(arg)) {
                throw CommandError("Command-line arguments must be valid UTF-8");
            }
        }
        connection = open_connection();
        const std::optional<std::string> line = dispatch(**connection, args);
        if (line) {
            print_line(*line);
        }
        connection.reset();
        return 0;
    } catch (const CommandError& error) {
        connection.reset();
        print_error_line(error.what());
        return 1;
    }
}

}  // namespace ostrel
