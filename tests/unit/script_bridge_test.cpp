/*
 * Checks the script bridge helpers: the wrapper that makes a script body report its result through
 * a D-Bus Reply call, the path joiner, and the bounded reply channel. The wrapper is compared as
 * exact text, and the second case shows the body is inserted verbatim, so placeholder-like text
 * inside it is never substituted. The channel tests cover capacity, deadline time-outs, delivery
 * from another thread, and closing of either half.
 */
#include "main/script_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "main/command_error.hpp"

namespace ostrel {
namespace {

TEST(ReplyWrapper, IsByteExact) {
    EXPECT_EQ(compose_reply_wrapper(":1.42", "reply(1);"),
              "function reply(value) { callDBus(\":1.42\", '/com/quorvel/Ostrel', "
              "'com.quorvel.Ostrel', 'Reply', JSON.stringify(value)); }\n"
              "try { reply(1); } catch (error) { reply({error: String(error)}); }");
    // Placeholders inside the body are the body's own text.
    EXPECT_EQ(compose_reply_wrapper(":1.7", "__BODY__ __BUS_NAME__"),
              "function reply(value) { callDBus(\":1.7\", '/com/quorvel/Ostrel', "
              "'com.quorvel.Ostrel', 'Reply', JSON.stringify(value)); }\n"
              "try { __BODY__ __BUS_NAME__ } catch (error) { reply({error: String(error)}); }");
}

TEST(JoinPath, AddsOneSeparatorWhereNeeded) {
    EXPECT_EQ(join_path("/tmp/w", "window.js"), "/tmp/w/window.js");
    EXPECT_EQ(join_path("/tmp/w/", "window.js"), "/tmp/w/window.js");
    // An empty directory gives the bare file name, with no leading separator.
    EXPECT_EQ(join_path("", "window.js"), "window.js");
    EXPECT_EQ(join_path("rel", "capture.png"), "rel/capture.png");
}

TEST(ReplyChannel, KeepsOneTextAndReportsHowTheWaitEnded) {
    using namespace std::chrono_literals;
    // Capacity is one, so a second text is refused while the first is still unread.
    auto [sender, receiver] = Channel<std::string>::make(1);
    EXPECT_TRUE(sender.try_send("first"));
    EXPECT_FALSE(sender.try_send("second"));
    // A deadline that has already passed still returns a queued text without waiting.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()), "first");

    const auto start = std::chrono::steady_clock::now();
    try {
        // The channel is empty but the sender is still alive, so the wait can only end by
        // time-out.
        receiver.receive_until(start + 50ms);
        ADD_FAILURE() << "no time-out";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), "timed out waiting on channel");
    }
    // Confirms the time-out came at the deadline rather than early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // Moving the sender into the thread means it is destroyed when the thread ends, closing the
    // sending half.
    std::thread late([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(s.try_send("late"));
    });
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 5s), "late");
    late.join();
    try {
        // After the join no sender exists, so the empty channel reports disconnection at once
        // instead of waiting out the five seconds.
        receiver.receive_until(std::chrono::steady_clock::now() + 5s);
        ADD_FAILURE() << "no disconnection";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), "channel is empty and sending half is closed");
    }
}

TEST(ReplyChannel, RefusesTextsOnceTheReceiverHasGone) {
    auto [sender, receiver] = Channel<std::string>::make(1);
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.try_send("late"));
}

}  // namespace
}  // namespace ostrel
