#pragma once

#include <string>

#include "main/bus_object.hpp"
#include "main/channel.hpp"

namespace ostrel {

inline constexpr const char* REPLY_OBJECT_PATH = "/com/quorvel/Ostrel";
inline constexpr const char* REPLY_INTERFACE = "com.quorvel.Ostrel";
inline constexpr std::size_t MAX_REPLY_BYTES = 65536;

// Receives the one answer of a window script through its Reply method and hands it to the
// waiting run without ever blocking the D-Bus thread.
class ScriptReplyObject : public BusObject {
  public:
    ScriptReplyObject(Connection& connection, Channel<std::string>::Sender replies,
                      std::string kwin);
    ~ScriptReplyObject() override { stop_serving(); }

  private:
    void reply(sdbus::Result<>&& result, std::string value);

    Channel<std::string>::Sender replies_;
};

}  // namespace ostrel
