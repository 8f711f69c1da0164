/*
 * Tests the two feeders that fill a CommandQueue: forward_command_lines, which reads lines from a
 * descriptor and queues each one, and watch_screen_lock, which reads ScreenLockSignals and queues
 * CLOSE_COMMAND at the screen saver's first lock. Each feeder runs on its own thread while drain
 * takes texts on the test thread until the queue closes, so a test compares the full list of
 * queued texts and then joins the feeder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feedback/command_feeders.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A std::string copy so it can be compared with drained texts.
const std::string CLOSE(CLOSE_COMMAND);

// Everything the queue hands out until it reports closed.
std::vector<std::string> drain(CommandQueue::Receiver& receiver) {
    std::vector<std::string> texts;
    while (true) {
        // A fresh promise for each receive, since a promise can be set only once.
        std::promise<std::optional<std::string>> next;
        auto arrived = next.get_future();
        receiver.receive([&next](std::optional<std::string> text) { next.set_value(text); });
        // The five-second bound turns a feeder that never sends or lets go of its sender into a
        // failure instead of a hang.
        if (arrived.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the queue neither delivered nor closed";
            return texts;
        }
        std::optional<std::string> text = arrived.get();
        // std::nullopt is the queue's close, not an entry; a CLOSE in an expected list is text
        // that the feeder itself sent.
        if (!text) {
            return texts;
        }
        texts.push_back(*text);
    }
}

struct LinesCase {
    const char* name;
    std::string input;
    std::vector<std::string> queued;
};

class ForwardCommandLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(ForwardCommandLinesTest, QueuesLinesUnchangedThenTheClose) {
    const LinesCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Every input fits in the pipe, so it can all be written before the reader starts.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    // The sender is moved into the feeder; when it returns and lets go of the sender, the queue
    // closes and drain stops.
    std::thread reader(forward_command_lines, fds[0], std::move(sender));
    EXPECT_EQ(drain(receiver), c.queued);
    // Joined only after draining: with more lines than the queue holds, the feeder blocks on a
    // full queue until drain takes texts.
    reader.join();
    ::close(fds[0]);
}

// 8191 characters plus the line feed make 8192 bytes, the longest line accepted; one more byte,
// with or without a line feed, is too long.
const std::string X8191(8191, 'x');
const std::string X8192(8192, 'x');

// Lines are queued byte for byte, carriage returns included. A line that is too long or is not
// UTF-8 stops the reading, so it and every line after it are lost, but CLOSE is still queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardCommandLinesTest,
    testing::Values(
        LinesCase{"Empty", "", {CLOSE}}, LinesCase{"LineFeedAlone", "\n", {"\n", CLOSE}},
        LinesCase{"CarriageReturnKept", "a\r\n{\"x\":1}\n", {"a\r\n", "{\"x\":1}\n", CLOSE}},
        LinesCase{"LastLineWithoutLineFeed", "a\nb", {"a\n", "b", CLOSE}},
        LinesCase{"NotJsonIsPassedOn", "hello there\n", {"hello there\n", CLOSE}},
        LinesCase{"MoreLinesThanTheQueueHolds",
                  "1\n2\n3\n4\n5\n6\n",
                  {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", CLOSE}},
        LinesCase{"LongestLine", X8191 + "\n" + "after\n", {X8191 + "\n", "after\n", CLOSE}},
        LinesCase{"LineOneByteTooLong", "a\n" + X8192 + "\nafter\n", {"a\n", CLOSE}},
        LinesCase{"LongestLastLine", X8192, {X8192, CLOSE}},
        LinesCase{"LastLineOneByteTooLong", X8192 + "x", {CLOSE}},
        LinesCase{"NotUtf8StopsTheReading", "one\nt\xFFwo\nthree\n", {"one\n", CLOSE}},
        LinesCase{"Utf8Kept", "\xE2\x82\xAC\n", {"\xE2\x82\xAC\n", CLOSE}}),
    [](const testing::TestParamInfo<LinesCase>& info) { return info.param.name; });

TEST(ForwardCommandLines, DescriptorThatIsNotOpenReadsAsEndOfInput) {
    auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    // Called on the test thread, because a descriptor that is not open ends the reading at once.
    forward_command_lines(-1, std::move(sender));
    EXPECT_EQ(drain(receiver), std::vector<std::string>{CLOSE});
}

TEST(ForwardCommandLines, EndsWithoutTheCloseWhenTheReceiverHasGone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string lines = "1\n2\n3\n4\n5\n";
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    auto owned = std::make_unique<CommandQueue::Receiver>(std::move(receiver));
    // Blocked on the fifth line with the writing end still open.
    auto reader = std::async(std::launch::async, [&sender = sender, fd = fds[0]]() mutable {
        forward_command_lines(fd, std::move(sender));
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    owned.reset();
    // It ends once its send fails, and with the receiver gone no CLOSE can be queued.
    EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
    ::close(fds[0]);
    ::close(fds[1]);
}

constexpr const char* SAVER = ":1.4";
constexpr const char* STRANGER = ":1.9";

struct LockSignal {
    const char* sender;
    // std::nullopt stands for a signal whose body could not be decoded.
    std::optional<bool> active;
};

struct WatchCase {
    const char* name;
    std::vector<LockSignal> before;  // came before GetActive's answer named the screen saver
    std::vector<LockSignal> after;
    bool ended;  // the sequence ends after the signals
    std::vector<std::string> queued;
};

TEST(WatchScreenLock, ClosesAtTheScreenSaversFirstLockAndReadsNoFurther) {
    // Signals pushed before accept_only count once their sender is accepted, as the lock before
    // the answer shows, and a stranger's lock never counts. In "first lock closes" the sequence
    // has no end, so the watcher must stop at the first lock without waiting for more.
    const WatchCase cases[] = {
        {"unlock and undecodable bodies change nothing",
         {{SAVER, false}, {SAVER, std::nullopt}},
         {{SAVER, false}, {SAVER, std::nullopt}},
         true,
         {}},
        {"first lock closes",
         {},
         {{SAVER, false}, {SAVER, std::nullopt}, {SAVER, true}, {SAVER, true}},
         false,
         {CLOSE}},
        {"a lock before the answer closes", {{SAVER, false}, {SAVER, true}}, {}, true, {CLOSE}},
        {"a stranger's lock counts for nothing",
         {{STRANGER, true}},
         {{STRANGER, true}, {SAVER, false}},
         true,
         {}},
        {"ended sequence", {}, {}, true, {}},
    };
    for (const WatchCase& c : cases) {
        // Shared with the watcher thread, which reads it while the test still holds it.
        auto signals = std::make_shared<ScreenLockSignals>();
        for (const LockSignal& signal : c.before) {
            signals->push(signal.sender, signal.active);
        }
        signals->accept_only(SAVER);
        for (const LockSignal& signal : c.after) {
            signals->push(signal.sender, signal.active);
        }
        if (c.ended) {
            signals->end();
        }
        auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
        // When the watcher returns it lets go of the sender, so drain ends even when nothing was
        // queued.
        std::thread watcher(watch_screen_lock, signals, std::move(sender));
        EXPECT_EQ(drain(receiver), c.queued) << c.name;
        watcher.join();
        // Only unended sequences have a signal left over to check.
        if (!c.ended) {
            // The second lock is still there, unread.
            EXPECT_EQ(signals->next(), std::optional<std::optional<bool>>(true)) << c.name;
        }
    }
}

}  // namespace
}  // namespace ostrel
