#pragma once

#include <sdbus-c++/IProxy.h>

#include <chrono>
#include <string>
#include <string_view>

#include "main/channel.hpp"
#include "main/connection.hpp"

namespace ostrel {

inline constexpr std::chrono::seconds REPLY_TIMEOUT{5};

// Runs a JavaScript body inside KWin and returns the JSON text it passed to reply(). The
// script file window.js is written into the directory, and the script, the reply object and
// the file are cleaned up again once KWin has loaded it.
std::string run_kwin_script(Connection& connection, const std::string& directory,
                            std::string_view body);

// The load, start, wait and unload half of run_kwin_script.
std::string load_and_run_script(sdbus::IProxy& scripting, const std::string& script_path,
                                const std::string& script_name, Connection& connection,
                                Channel<std::string>::Receiver& replies);

// The whole text of window.js for a body, with the program's bus name as reply target.
std::string compose_reply_wrapper(std::string_view bus_name, std::string_view body);

// directory joined with a file name; a separator is added unless the directory is empty or
// already ends in one.
std::string join_path(const std::string& directory, std::string_view file_name);

}  // namespace ostrel
