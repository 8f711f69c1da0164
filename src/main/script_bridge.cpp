/*
 * Runs a JavaScript body inside KWin and collects the one string it sends back. run_kwin_script
 * registers a ScriptReplyObject that feeds a one-slot channel, writes window.js with the program's
 * unique bus name spliced into the embedded wrapper, and hands over to load_and_run_script. That
 * function loads the file, starts the script and waits at most REPLY_TIMEOUT for the channel,
 * while LoadedScript unloads the script however the wait ends. After the run the reply object is
 * torn down and the file is deleted before any CommandError is rethrown.
 */
#include "main/script_bridge.hpp"

#include <unistd.h>

#include "main/bus_object.hpp"
#include "main/command_error.hpp"
#include "main/dbus_error.hpp"
#include "main/embedded_scripts.hpp"
#include "main/file_io.hpp"
#include "main/json_quote.hpp"
#include "main/kwin_scripting.hpp"
#include "main/script_reply_object.hpp"
#include "main/utf8.hpp"

namespace ostrel {
namespace {

constexpr std::string_view BUS_NAME_PLACEHOLDER = "__BUS_NAME__";
constexpr std::string_view BODY_PLACEHOLDER = "__BODY__";

// Unloads a loaded script when the run is over, however it ends.
class LoadedScript {
  public:
    LoadedScript(sdbus::IProxy& scripting, const std::string& name)
        : scripting_(scripting), name_(name) {}
    // Unloads by name, the same name that was given to load_script.
    ~LoadedScript() { unload_script(scripting_, name_); }
    LoadedScript(const LoadedScript&) = delete;
    LoadedScript& operator=(const LoadedScript&) = delete;

  private:
    sdbus::IProxy& scripting_;
    // Holds a reference, so the name string passed in must outlive this object.
    const std::string& name_;
};

}  // namespace

// For example "/tmp" and "window.js" give "/tmp/window.js", "/tmp/" gives the same, and "" gives
// "window.js".
std::string join_path(const std::string& directory, std::string_view file_name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') {
        path.push_back('/');
    }
    path.append(file_name);
    return path;
}

// Only the first occurrence of each placeholder is replaced, and the slicing assumes __BUS_NAME__
// comes before __BODY__ in the wrapper. The bus name goes in through script_quote; the body is
// inserted unchanged.
std::string compose_reply_wrapper(std::string_view bus_name, std::string_view body) {
    const std::string_view wrapper = scripts::reply_wrapper_js;
    const std::size_t name_at = wrapper.find(BUS_NAME_PLACEHOLDER);
    const std::size_t body_at = wrapper.find(BODY_PLACEHOLDER);
    std::string script;
    script.reserve(wrapper.size() + bus_name.size() + body.size() + 16);
    script.append(wrapper.substr(0, name_at));
    script.append(script_quote(bus_name));
    const std::size_t after_name = name_at + BUS_NAME_PLACEHOLDER.size();
    script.append(wrapper.substr(after_name, body_at - after_name));
    script.append(body);
    script.append(wrapper.substr(body_at + BODY_PLACEHOLDER.size()));
    return script;
}

std::string load_and_run_script(sdbus::IProxy& scripting, const std::string& script_path,
                                const std::string& script_name, Connection& connection,
                                Channel<std::string>::Receiver& replies) {
    if (!is_valid_utf8(script_path)) {
        throw CommandError("Invalid script path");
    }
    // load_script returns the script's id; a negative value means KWin refused to load it.
    const std::int32_t id = load_script(scripting, script_path, script_name);
    if (id < 0) {
        throw CommandError("KWin could not load the capture helper script");
    }
    // Constructed only after a successful load, so a script that never loaded is never unloaded;
    // its destructor runs whether run_script or the wait returns or throws.
    const LoadedScript loaded(scripting, script_name);
    run_script(connection, id);
    // Waits for the single value the reply object pushes into the channel, with a deadline five
    // seconds from now.
    return replies.receive_until(std::chrono::steady_clock::now() + REPLY_TIMEOUT);
}

std::string run_kwin_script(Connection& connection, const std::string& directory,
                            std::string_view body) {
    std::string kwin = kwin_owner(connection);
    // One slot is enough for the single reply a run expects; further replies are dropped by the
    // reply object.
    auto [sender, receiver] = Channel<std::string>::make(1);
    // The KWin owner name goes to the reply object along with the sending end of the channel, and
    // the object starts serving Reply before the script exists.
    auto reply_object =
        std::make_unique<ScriptReplyObject>(connection, std::move(sender), std::move(kwin));

    const std::string script_path = join_path(directory, "window.js");
    // The process id makes the script name differ between concurrent processes.
    const std::string script_name = "vantor-capture-" + std::to_string(::getpid());
    // The wrapper uses this unique name as the destination of the script's reply, so an empty one
    // cannot be used.
    const std::string bus_name = dbus_call([&] { return connection.getUniqueName(); });
    if (bus_name.empty()) {
        throw CommandError("Missing bus identity");
    }
    write_file(script_path, compose_reply_wrapper(bus_name, body));
    const auto scripting = make_scripting_proxy(connection);

    std::string reply;
    std::exception_ptr failure;
    // A CommandError is held back so that the reply object and the script file are cleaned up
    // before it is rethrown.
    try {
        reply = load_and_run_script(*scripting, script_path, script_name, connection, receiver);
    } catch (const CommandError&) {
        failure = std::current_exception();
    }
    // Resetting stops the reply object serving before the file is removed.
    reply_object.reset();
    (void)::unlink(script_path.c_str());
    if (failure) {
        std::rethrow_exception(failure);
    }
    return reply;
}

}  // namespace ostrel
