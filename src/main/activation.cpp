/*
 * Activates a window through a KWin script. The pid text is parsed first, and then a prelude
 * holding the pid and quoted title is put ahead of the embedded activation script. run_kwin_script
 * runs that body, and the command fails unless the reply confirms activation.
 */
#include "main/activation.hpp"

#include <nlohmann/json.hpp>

#include "main/command_error.hpp"
#include "main/embedded_scripts.hpp"
#include "main/json_quote.hpp"
#include "main/records.hpp"
#include "main/script_bridge.hpp"

namespace ostrel {

std::uint32_t parse_pid(std::string_view text) {
    if (text.empty()) {
        throw CommandError("cannot parse integer from empty string");
    }
    // A single '+' is dropped; "+" alone and "-5" both fail with invalid digit, since '-' is no
    // digit.
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            throw CommandError("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            throw CommandError("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit in 64 bits, so the sum cannot wrap: "4294967296" fails on its
        // last digit, and leading zeros pass ("007" is 7).
        if (value > UINT32_MAX) {
            throw CommandError("number too large to fit in target type");
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::string activation_body(std::uint32_t pid, std::string_view title) {
    std::string body =
        "const targetPid = " + std::to_string(pid) + "; const targetTitle = " + script_quote(title);
    body.append(scripts::activation_js);
    return body;
}

bool activation_confirmed(std::string_view reply) {
    const nlohmann::json value = parse_json_value(reply);
    if (!value.is_object()) {
        return false;
    }
    const auto activated = value.find("activated");
    return activated != value.end() && activated->is_boolean() && activated->get<bool>();
}

void activate_window(Connection& connection, const std::string& directory, const std::string& pid,
                     const std::string& title) {
    const std::uint32_t target_pid = parse_pid(pid);
    // The pid is parsed before any script runs, so bad pid text fails without reaching KWin.
    if (!activation_confirmed(
            run_kwin_script(connection, directory, activation_body(target_pid, title)))) {
        throw CommandError("KDE could not identify the Vantor window to activate");
    }
}

}  // namespace ostrel
