#pragma once

#include <sdbus-c++/IProxy.h>

#include <cstdint>
#include <memory>
#include <string>

#include "main/connection.hpp"

namespace ostrel {

// The calls that load, start and unload scripts in KWin's scripting service.
std::unique_ptr<sdbus::IProxy> make_scripting_proxy(Connection& connection);
std::int32_t load_script(sdbus::IProxy& scripting, const std::string& path,
                         const std::string& name);
std::int32_t load_declarative_script(sdbus::IProxy& scripting, const std::string& path,
                                     const std::string& name);
void run_script(Connection& connection, std::int32_t id);
// Asks KWin to unload a script by name; the answer and any failure are of no interest.
void unload_script(sdbus::IProxy& scripting, const std::string& name) noexcept;

}  // namespace ostrel
