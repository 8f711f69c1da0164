#pragma once

#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/TypeTraits.h>

#include <optional>
#include <string>

#include "main/command_error.hpp"
#include "main/dbus_error.hpp"

namespace ostrel {

// The signature of the message's next complete argument, or an empty text at its end.
std::string next_argument_signature(const sdbus::Message& message);

// The value of a message whose arguments are exactly one `Value`; nothing for any other body,
// one with more arguments after the value among them.
template <typename Value>
std::optional<Value> sole_argument(sdbus::Message& message) {
    try {
        if (next_argument_signature(message) != sdbus::signature_of<Value>::str()) {
            return std::nullopt;
        }
        Value value{};
        message >> value;
        if (!message || !next_argument_signature(message).empty()) {
            return std::nullopt;
        }
        return value;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// Calls `member` through the proxy and returns its reply. A failed call is a CommandError as
// dbus_call gives it.
template <typename... Arguments>
sdbus::MethodReply call_method(sdbus::IProxy& proxy, const std::string& interface,
                               const std::string& member, const Arguments&... arguments) {
    return dbus_call([&] {
        sdbus::MethodCall call = proxy.createMethodCall(interface, member);
        ((call << arguments), ...);
        return proxy.callMethod(call);
    });
}

// The one value of a reply; a reply that is not exactly one `Result` is the type mismatch,
// whatever it holds besides.
template <typename Result>
Result reply_value(sdbus::MethodReply& reply) {
    std::optional<Result> result = sole_argument<Result>(reply);
    if (!result) {
        throw CommandError(INCORRECT_TYPE);
    }
    return std::move(*result);
}

// call_method, then reply_value.
template <typename Result, typename... Arguments>
Result call_for(sdbus::IProxy& proxy, const std::string& interface, const std::string& member,
                const Arguments&... arguments) {
    sdbus::MethodReply reply = call_method(proxy, interface, member, arguments...);
    return reply_value<Result>(reply);
}

}  // namespace ostrel
