/*
 * Drives KWin's scripting service over D-Bus. A proxy on /Scripting loads a script file under a
 * name and returns KWin's id for it. run_script then starts that script through its own object,
 * found from the id. unload_script removes the script by name and swallows every failure.
 */
#include "main/kwin_scripting.hpp"

#include "main/bus_object.hpp"
#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"

namespace ostrel {
namespace {

constexpr const char* SCRIPTING_INTERFACE = "org.kde.kwin.Scripting";

// The two load calls share this: path and name go to the Scripting interface, and the int32 reply
// is the new script's id.
std::int32_t load(sdbus::IProxy& scripting, const char* method, const std::string& path,
                  const std::string& name) {
    return call_for<std::int32_t>(scripting, SCRIPTING_INTERFACE, method, path, name);
}

}  // namespace

std::unique_ptr<sdbus::IProxy> make_scripting_proxy(Connection& connection) {
    return dbus_call([&] { return sdbus::createProxy(connection, KWIN_SERVICE, "/Scripting"); });
}

std::int32_t load_script(sdbus::IProxy& scripting, const std::string& path,
                         const std::string& name) {
    return load(scripting, "loadScript", path, name);
}

std::int32_t load_declarative_script(sdbus::IProxy& scripting, const std::string& path,
                                     const std::string& name) {
    return load(scripting, "loadDeclarativeScript", path, name);
}

void run_script(Connection& connection, std::int32_t id) {
    dbus_call([&] {
        // The path is /Scripting/Script followed by the decimal id, so id 3 gives
        // /Scripting/Script3.
        const auto script =
            sdbus::createProxy(connection, KWIN_SERVICE, "/Scripting/Script" + std::to_string(id));
        auto run = script->createMethodCall("org.kde.kwin.Script", "run");
        (void)script->callMethod(run);
    });
}

void unload_script(sdbus::IProxy& scripting, const std::string& name) noexcept {
    try {
        bool unloaded = false;
        scripting.callMethod("unloadScript")
            .onInterface(SCRIPTING_INTERFACE)
            .withArguments(name)
            .storeResultsTo(unloaded);
    } catch (...) {
    }
}

}  // namespace ostrel
