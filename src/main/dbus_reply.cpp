#include "main/dbus_reply.hpp"

namespace ostrel {

std::string next_argument_signature(const sdbus::Message& message) {
    std::string type;
    std::string contents;
    message.peekType(type, contents);
    // Past the last argument the library reports the type as a lone NUL (or nothing).
    if (type.empty() || type[0] == '\0') {
        return "";
    }
    switch (type[0]) {
        case 'a':
            return "a" + contents;
        case 'r':
            return "(" + contents + ")";
        case 'e':
            return "{" + contents + "}";
        default:
            // A variant's contents are its value's type, not part of the message's signature.
            return type.substr(0, 1);
    }
}

}  // namespace ostrel
