/*
 * Serves the Reply method that window scripts call with their result. The constructor registers
 * one method with a single string argument and finishes registration inside dbus_call. Each call
 * is first checked with accept_caller, then size-checked, then passed without blocking to the
 * channel's receiving end, and answered.
 */
#include "main/script_reply_object.hpp"

#include "main/dbus_error.hpp"

namespace ostrel {

ScriptReplyObject::ScriptReplyObject(Connection& connection, Channel<std::string>::Sender replies,
                                     std::string kwin)
    : BusObject(connection, REPLY_OBJECT_PATH, std::move(kwin)), replies_(std::move(replies)) {
    dbus_call([&] {
        object()
            .registerMethod("Reply")
            .onInterface(REPLY_INTERFACE)
            .withInputParamNames("value")
            .implementedAs([this](sdbus::Result<>&& result, std::string value) {
                reply(std::move(result), std::move(value));
            });
        object().finishRegistration();
    });
}

void ScriptReplyObject::reply(sdbus::Result<>&& result, std::string value) {
    // A call turned away by accept_caller gets no further handling here and its value is not sent.
    if (!accept_caller(result)) {
        return;
    }
    // A value longer than MAX_REPLY_BYTES (65536 bytes) gets an InvalidArgs error and never
    // reaches the channel.
    if (value.size() > MAX_REPLY_BYTES) {
        answer_error(result, "org.freedesktop.DBus.Error.InvalidArgs", "Oversized window metadata");
        return;
    }
    // A full channel or a run that stopped waiting drops the text; the answer is the same.
    (void)replies_.try_send(std::move(value));
    answer(result);
}

}  // namespace ostrel
