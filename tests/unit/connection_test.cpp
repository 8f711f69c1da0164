/*
 * Checks that fallback_session_bus_address gives the per-user runtime bus only when neither
 * DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set, changing each variable per case with
 * ScopedVariable.
 */
#include "main/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrel {
namespace {

// Sets or clears one environment variable for the length of a scope.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, because setenv may invalidate the pointer getenv
        // returned; a null value means the variable is unset.
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if it had none.
    ~ScopedVariable() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(SessionBusAddress, FallsBackToTheRuntimeDirectoryOnlyWhenNothingNamesABus) {
    const std::string fallback = "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
    struct Case {
        const char* address;
        const char* runtime_dir;
        std::optional<std::string> expected;
    };
    // Any value that is set, even one that is not a bus address, rules out the fallback.
    const Case cases[] = {
        {nullptr, nullptr, fallback},
        {"unix:path=/tmp/bus", nullptr, std::nullopt},
        {nullptr, "/tmp/runtime", std::nullopt},
        {"garbage", "/tmp/runtime", std::nullopt},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so each case's changes are undone at the end of that case.
        const ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", c.address);
        const ScopedVariable runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(fallback_session_bus_address(), c.expected)
            << (c.address ? c.address : "-") << ' ' << (c.runtime_dir ? c.runtime_dir : "-");
    }
}

}  // namespace
}  // namespace ostrel
