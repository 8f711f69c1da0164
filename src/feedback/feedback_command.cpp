/*
 * Runs the capture feedback overlay from start to end. It validates the options, reads KDE's
 * animation factor, and sets up the command queue and the served FeedbackObject. It refuses to
 * start on a locked screen, then starts detached threads feeding commands from standard input and
 * the screen lock. It writes the scene and geometry files into the given directory and has KWin
 * load and run the scene until done arrives or DONE_TIMEOUT passes, then unloads it.
 */
#include "feedback/feedback_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "feedback/animation_factor.hpp"
#include "feedback/command_feeders.hpp"
#include "feedback/command_queue.hpp"
#include "feedback/feedback_object.hpp"
#include "feedback/options.hpp"
#include "main/bus_object.hpp"
#include "main/command_error.hpp"
#include "main/dbus_error.hpp"
#include "main/embedded_scripts.hpp"
#include "main/file_io.hpp"
#include "main/json_quote.hpp"
#include "main/kwin_scripting.hpp"
#include "main/os_error.hpp"
#include "main/output.hpp"
#include "main/script_bridge.hpp"
#include "main/unique_fd.hpp"
#include "main/utf8.hpp"

namespace ostrel {
namespace {

// The search resumes after the inserted value, so a value containing the placeholder is not
// replaced again: replacing "X" with "XX" in "aXb" gives "aXXb" and stops.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// A thread we cannot start leaves the command in a state it has no way back from.
template <typename Body, typename... Args>
void start_thread(Body body, Args&&... args) {
    try {
        // Detached, so the thread runs on with its own copies of the arguments and is never
        // joined.
        std::thread(body, std::forward<Args>(args)...).detach();
    } catch (const std::system_error& error) {
        print_error_line(std::string("failed to spawn thread: ") + error.what());
        std::abort();
    }
}

}  // namespace

std::string compose_feedback_scene(const Options& options, std::string_view bus_name,
                                   std::string_view script_name, double factor) {
    std::string scene(scripts::feedback_qml);
    replace_all(scene, OPTIONS_PLACEHOLDER, options_to_json(options));
    replace_all(scene, BUS_PLACEHOLDER, json_quote(bus_name));
    replace_all(scene, NAME_PLACEHOLDER, json_quote(script_name));
    replace_all(scene, FACTOR_PLACEHOLDER, motion_factor_text(factor));
    return scene;
}

void write_geometry_library(const std::string& path) {
    write_file(path, scripts::feedbackGeometry_js);
}

void load_and_run_declarative_script(sdbus::IProxy& scripting, const std::string& scene_path,
                                     const std::string& script_name, Connection& connection,
                                     Channel<DoneNotice>::Receiver& done) {
    if (!is_valid_utf8(scene_path)) {
        throw CommandError("Invalid script path");
    }
    const std::int32_t id = load_declarative_script(scripting, scene_path, script_name);
    // A negative id is KWin's refusal to load, and run_script is then never reached.
    if (id < 0) {
        throw CommandError("KWin could not load capture feedback");
    }
    // The wait for the done notice is bounded by DONE_TIMEOUT and its outcome is ignored; the
    // caller unloads either way.
    run_script(connection, id);
    (void)done.receive_until(std::chrono::steady_clock::now() + DONE_TIMEOUT);
}

void run_feedback(Connection& connection, const std::string& directory,
                  const std::string& options_text) {
    Options options = parse_options(options_text);
    // A zero width, height or pid is rejected before anything is spawned or registered.
    if (options.bounds.width == 0 || options.bounds.height == 0 || options.pid == 0) {
        throw CommandError("Invalid capture feedback geometry");
    }
    const double factor = read_animation_factor();
    // A factor of 0 turns animation off whatever the options asked; any other factor leaves the
    // choice to them.
    options.animate = options.animate && factor > 0;

    std::string kwin = kwin_owner(connection);
    auto [commands, pending_commands] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    auto [done_sender, done] = Channel<DoneNotice>::make(1);
    auto feedback = std::make_unique<FeedbackObject>(
        connection, std::move(kwin), std::move(pending_commands), std::move(done_sender));

    // Subscribed before asking, so that a lock signalled while the question is on its way, or
    // right after the answer, is not missed.
    ScreenLockSubscription screen_lock(connection);
    if (screen_lock.screen_locked()) {
        throw CommandError("Screen is locked");
    }
    // This thread gets a copy of commands, so the queue has two senders and closes only after both
    // threads have dropped theirs.
    start_thread(watch_screen_lock, screen_lock.signals(), commands);
    start_thread(read_commands, std::move(commands));

    const std::string scene_path = join_path(directory, "feedback.qml");
    const std::string geometry_path = join_path(directory, "feedbackGeometry.js");
    // The process id keeps this name apart from that of a run in another process.
    const std::string script_name = "vantor-capture-feedback-" + std::to_string(::getpid());
    const std::string bus_name = dbus_call([&] { return connection.getUniqueName(); });
    if (bus_name.empty()) {
        throw CommandError("Missing bus identity");
    }
    write_file(scene_path, compose_feedback_scene(options, bus_name, script_name, factor));
    write_geometry_library(geometry_path);
    const auto scripting = make_scripting_proxy(connection);

    std::exception_ptr failure;
    try {
        load_and_run_declarative_script(*scripting, scene_path, script_name, connection, done);
    } catch (const CommandError&) {
        failure = std::current_exception();
    }
    // Whatever the outcome, a refused load included: a name KWin does not hold is harmless.
    unload_script(*scripting, script_name);
    // The served object goes here, while the subscription and the scripting proxy still exist.
    feedback.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace ostrel
