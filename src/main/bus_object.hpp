#pragma once

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IObject.h>
#include <sdbus-c++/MethodResult.h>

#include <memory>
#include <string>

#include "main/connection.hpp"

namespace ostrel {

inline constexpr const char* KWIN_SERVICE = "org.kde.KWin";

// The unique bus name that owns KWin's service name right now.
std::string kwin_owner(Connection& connection);

// The frame of an object that the program serves to KWin's scripts: it lives on the
// connection from construction until destruction, and its methods answer only KWin.
class BusObject {
  public:
    BusObject(Connection& connection, std::string path, std::string kwin);
    virtual ~BusObject() = default;
    BusObject(const BusObject&) = delete;
    BusObject& operator=(const BusObject&) = delete;

  protected:
    sdbus::IObject& object() { return *object_; }

    // Removes the object from the bus. A derived object calls it first thing in its
    // destructor, so that no handler can run while its own fields are being destroyed.
    void stop_serving() noexcept;

    // Call from a method handler before anything else: false when the caller is not KWin,
    // in which case the caller has already been answered with AccessDenied.
    template <typename... Results>
    bool accept_caller(sdbus::Result<Results...>& result) {
        if (caller_is_kwin()) {
            return true;
        }
        answer_error(result, "org.freedesktop.DBus.Error.AccessDenied", "Not KWin");
        return false;
    }

    // Answers a call unless its caller asked for no answer. An answer that cannot be built or
    // sent (the library refuses a text that D-Bus allows, such as a noncharacter) answers the
    // call with the failure instead, so that the caller is not left waiting for ever: the
    // library's own error when it is a standard D-Bus one, else Failed with its description.
    template <typename... Results, typename... Values>
    static void answer(sdbus::Result<Results...>& result, Values&&... values) {
        try {
            result.returnResults(std::forward<Values>(values)...);
        } catch (const sdbus::Error& error) {
            answer_error(
                result,
                is_standard_error(error) ? error.getName() : "org.freedesktop.DBus.Error.Failed",
                error.getMessage());
        }
    }
    template <typename... Results>
    static void answer_error(sdbus::Result<Results...>& result, const std::string& name,
                             const std::string& message) {
        try {
            result.returnError(sdbus::Error(name, message));
        } catch (const sdbus::Error&) {
            // The call can no longer be answered at all (its caller asked for no answer, or the
            // connection is going away); nothing is waiting that could be told.
        }
    }

  private:
    bool caller_is_kwin() const;
    // Whether the library's error is one of the errors that D-Bus itself defines, such as
    // InvalidArgs, rather than one of sd-bus's own names for a system error.
    static bool is_standard_error(const sdbus::Error& error);

    std::unique_ptr<sdbus::IObject> object_;
    std::string kwin_;
};

}  // namespace ostrel
