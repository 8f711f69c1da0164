#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sd_bus;

namespace ostrel::test {

// One message as a bus monitor saw it pass.
struct MonitoredMessage {
    std::string type;  // "method_call", "method_return", "error" or "signal"
    std::string sender;
    std::string destination;
    std::string interface;
    std::string member;
    std::string error_name;
    bool expects_reply = false;      // a method call without the no-reply-expected flag
    std::uint64_t cookie = 0;        // the message's serial number
    std::uint64_t reply_cookie = 0;  // for an answer: the serial number of the call answered
};

// A raw connection that has become a monitor of the bus for the messages matching any of
// `rules` (D-Bus match rules): it sees what each party really sent, message types and flags
// included, which a party's own bus library keeps to itself.
class BusMonitor {
  public:
    BusMonitor(const std::string& address, const std::vector<std::string>& rules);
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // The messages seen from here on, up to and including the first one for which `last` holds;
    // all that came within `timeout` when none does.
    std::vector<MonitoredMessage> until(const std::function<bool(const MonitoredMessage&)>& last,
                                        std::chrono::milliseconds timeout);

  private:
    sd_bus* bus_ = nullptr;
};

}  // namespace ostrel::test
