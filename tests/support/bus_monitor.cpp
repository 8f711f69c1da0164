/*
 * Joins a bus at a given address as a listener only: the constructor connects, turns on monitor
 * mode and sends BecomeMonitor with the caller's match rules. until then reads the passing
 * messages one by one, turns each into a MonitoredMessage with its type word, names, error name
 * and cookies, and stops when the predicate accepts one or when the timeout runs out. Failed
 * library steps throw runtime_error naming the step, and the destructor flushes and closes the
 * connection.
 */
#include "support/bus_monitor.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel::test {
namespace {

using MessagePtr = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

void check(int result, const char* what) {
    // sd-bus reports failure as a negative errno, so the sign is flipped for strerror.
    if (result < 0) {
        throw std::runtime_error(std::string("bus monitor: ") + what + ": " +
                                 std::strerror(-result));
    }
}

// sd-bus getters give null for absent fields, such as the member of a method return; these become
// empty strings.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

MonitoredMessage describe(sd_bus_message* message) {
    MonitoredMessage seen;
    std::uint8_t type = 0;
    check(sd_bus_message_get_type(message, &type), "message type");
    switch (type) {
        case SD_BUS_MESSAGE_METHOD_CALL:
            seen.type = "method_call";
            break;
        case SD_BUS_MESSAGE_METHOD_RETURN:
            seen.type = "method_return";
            break;
        case SD_BUS_MESSAGE_METHOD_ERROR:
            seen.type = "error";
            break;
        case SD_BUS_MESSAGE_SIGNAL:
            seen.type = "signal";
            break;
        // Other types are kept with their number so that they still show up in the results.
        default:
            seen.type = "type " + std::to_string(type);
    }
    seen.sender = text_or_empty(sd_bus_message_get_sender(message));
    seen.destination = text_or_empty(sd_bus_message_get_destination(message));
    seen.interface = text_or_empty(sd_bus_message_get_interface(message));
    seen.member = text_or_empty(sd_bus_message_get_member(message));
    if (const sd_bus_error* error = sd_bus_message_get_error(message); error != nullptr) {
        seen.error_name = text_or_empty(error->name);
    }
    // Only method calls carry the flag; every other type reads false.
    seen.expects_reply =
        type == SD_BUS_MESSAGE_METHOD_CALL && sd_bus_message_get_expect_reply(message) > 0;
    (void)sd_bus_message_get_cookie(message, &seen.cookie);
    (void)sd_bus_message_get_reply_cookie(message, &seen.reply_cookie);
    return seen;
}

}  // namespace

BusMonitor::BusMonitor(const std::string& address, const std::vector<std::string>& rules) {
    check(sd_bus_new(&bus_), "new");
    check(sd_bus_set_address(bus_, address.c_str()), "address");
    check(sd_bus_set_bus_client(bus_, 1), "bus client");
    // A monitor only listens: the library must not answer the calls it sees pass.
    check(sd_bus_set_monitor(bus_, 1), "monitor mode");
    check(sd_bus_start(bus_), "connect");

    sd_bus_message* raw_call = nullptr;
    check(sd_bus_message_new_method_call(bus_, &raw_call, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                                         "BecomeMonitor"),
          "BecomeMonitor call");
    const MessagePtr call(raw_call, &sd_bus_message_unref);
    // BecomeMonitor takes an array of rule strings and then a flags word, here zero.
    check(sd_bus_message_open_container(raw_call, 'a', "s"), "rules");
    for (const std::string& rule : rules) {
        check(sd_bus_message_append(raw_call, "s", rule.c_str()), "rule");
    }
    check(sd_bus_message_close_container(raw_call), "rules");
    check(sd_bus_message_append(raw_call, "u", std::uint32_t{0}), "flags");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The timeout is given in microseconds: five seconds.
    const int result = sd_bus_call(bus_, raw_call, 5'000'000, &error, nullptr);
    // The name is copied before sd_bus_error_free releases it.
    const std::string error_name = text_or_empty(error.name);
    sd_bus_error_free(&error);
    if (result < 0) {
        // A throwing constructor gets no destructor call, so the connection is closed here.
        sd_bus_flush_close_unref(bus_);
        throw std::runtime_error("bus monitor: BecomeMonitor: " + error_name);
    }
}

BusMonitor::~BusMonitor() { sd_bus_flush_close_unref(bus_); }

std::vector<MonitoredMessage> BusMonitor::until(
    const std::function<bool(const MonitoredMessage&)>& last, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<MonitoredMessage> seen;
    // sd_bus_process returns a message when one is waiting; a positive result without a message
    // means other work was done and it is called again; zero means nothing is pending, and only
    // then is the deadline checked and the wait entered.
    for (;;) {
        sd_bus_message* raw = nullptr;
        const int result = sd_bus_process(bus_, &raw);
        check(result, "process");
        if (raw != nullptr) {
            // The owning pointer releases each message at the end of its iteration, after it has
            // been described.
            const MessagePtr message(raw, &sd_bus_message_unref);
            seen.push_back(describe(raw));
            if (last(seen.back())) {
                return seen;
            }
            continue;
        }
        if (result > 0) {
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return seen;
        }
        // The wait lasts at most the time left before the deadline, in microseconds, and returns
        // early when traffic arrives.
        check(sd_bus_wait(bus_,
                          static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::microseconds>(left).count())),
              "wait");
    }
}

}  // namespace ostrel::test
