#pragma once

#include <sdbus-c++/IProxy.h>

#include <chrono>
#include <string>
#include <string_view>

#include "feedback/feedback_object.hpp"
#include "feedback/options.hpp"
#include "main/channel.hpp"
#include "main/connection.hpp"

namespace ostrel {

// The overlay ends itself well before this; past it, KWin is taken not to be showing it.
inline constexpr std::chrono::seconds DONE_TIMEOUT{12};

inline constexpr std::string_view OPTIONS_PLACEHOLDER = "/*OPTIONS*/ null";
inline constexpr std::string_view BUS_PLACEHOLDER = "/*BUS*/ \"\"";
inline constexpr std::string_view NAME_PLACEHOLDER = "/*NAME*/ \"\"";
inline constexpr std::string_view FACTOR_PLACEHOLDER = "/*FACTOR*/ 1";

// The feedback overlay command: shows the overlay in KWin, passes standard input's commands to
// it and prints its events, until it reports done.
void run_feedback(Connection& connection, const std::string& directory, const std::string& options);

// The overlay scene for one run: its placeholders filled with the options (animate already
// the effective one), our bus name, the script name and the motion factor.
std::string compose_feedback_scene(const Options& options, std::string_view bus_name,
                                   std::string_view script_name, double factor);

// Writes the scene's geometry library to path.
void write_geometry_library(const std::string& path);

// Loads and starts the scene, then waits for its done notice. Never unloads.
void load_and_run_declarative_script(sdbus::IProxy& scripting, const std::string& scene_path,
                                     const std::string& script_name, Connection& connection,
                                     Channel<DoneNotice>::Receiver& done);

}  // namespace ostrel
