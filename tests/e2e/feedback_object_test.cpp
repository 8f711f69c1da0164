// The feedback object served in-process on a private bus, called by a connection that plays
// KWin and by one that does not.
#include "feedback/feedback_object.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feedback/command_feeders.hpp"
#include "main/command_error.hpp"
#include "main/connection.hpp"
#include "support/desktop.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text every Next hands out once the command senders are gone;
// HandsOutQueuedTextsThenTheCloseForEver shows it is given again on each later Next, not only
// once.
const std::string CLOSE(CLOSE_COMMAND);
// Errors as call() and next_later() render them: the D-Bus error name, a colon and a space, then
// the message. Tests compare answers with these strings directly.
const std::string NOT_KWIN = "org.freedesktop.DBus.Error.AccessDenied: Not KWin";
const std::string INVALID_EVENT = "org.freedesktop.DBus.Error.InvalidArgs: Invalid feedback event";
// Exact lines the object prints for accepted events, each ending in a line feed. The ready test
// sends its keys as animate then event, yet expects READY_LINE with event first, so the printed
// form does not follow the order of the text received.
constexpr const char* READY_LINE = "{\"event\":\"ready\",\"animate\":true}\n";
constexpr const char* LANDED_LINE = "{\"event\":\"landed\"}\n";
constexpr const char* DONE_LINE = "{\"event\":\"done\"}\n";

// Points standard output at a file of its own until destroyed, or until text() is called:
// test failures are printed there too, so a test reads the file before it asserts.
class CapturedStdout {
  public:
    // With the default target of -1, standard output goes to a fresh temporary file that text()
    // can read. With a descriptor of zero or more it goes there instead, file_ stays -1 and text()
    // reads nothing back. The flush sends text already buffered by stdio to the old destination
    // before the switch.
    explicit CapturedStdout(int target = -1) {
        std::fflush(stdout);
        // A duplicate of the real standard output, kept so restore() can put it back; -1 marks it
        // as already restored.
        saved_ = ::dup(STDOUT_FILENO);
        file_ = target >= 0 ? -1 : fileno(std::tmpfile());
        ::dup2(target >= 0 ? target : file_, STDOUT_FILENO);
    }
    // Restoring here covers a test that never calls text(), so later failure messages and later
    // tests write to the real standard output.
    ~CapturedStdout() { restore(); }
    // Copies are refused because each copy would dup2 and close the same saved descriptor in its
    // own restore().
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Waits up to a second for `wanted` to be there, then restores standard output and returns
    // what was written.
    std::string text(const std::string& wanted = "") {
        // Polls up to 100 times at 10 ms intervals, about one second in all. With the default
        // empty `wanted`, find returns 0 on any content, so the loop stops after the first read
        // and returns whatever was already written.
        std::string content;
        for (int i = 0; i < 100; ++i) {
            content = read_all();
            if (content.find(wanted) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Restored before returning, so the EXPECT lines after text() print their failures to the
        // real standard output, not into the captured file.
        restore();
        return content;
    }

  private:
    // Reads the whole file from offset 0 with pread, which leaves the shared file position alone.
    // Text still being written through standard output keeps going to the end of the file, and a
    // later read sees it too.
    std::string read_all() const {
        std::string content;
        char buffer[4096];
        off_t offset = 0;
        ssize_t count = 0;
        while ((count = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
            content.append(buffer, static_cast<std::size_t>(count));
            offset += count;
        }
        return content;
    }
    void restore() {
        // The check lets restore() be reached twice, once from text() and again from the
        // destructor.
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    int file_ = -1;
};

// Each test gets its own simulated desktop and three connections to its bus: program_ serves the
// feedback object, kwin_ is the caller whose unique name the object is given as KWin, and
// outsider_ is any other caller.
class FeedbackObjectTest : public testing::Test {
  protected:
    void SetUp() override {
        desktop_ = std::make_unique<test::Desktop>(json::object());
        bus_ = std::make_unique<test::ScopedBusAddress>(desktop_->bus_address());
        program_ = open_connection();
        kwin_ = open_connection();
        outsider_ = open_connection();
        // The object gets the receiving end of the command queue and the sending end of the done
        // channel; the test keeps the opposite ends. The done channel holds one notice, which
        // PrintsEachAcceptedEventAndNotifiesDone relies on when a second done finds the place
        // taken.
        auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
        commands_.emplace(std::move(sender));
        auto [done_sender, done] = Channel<DoneNotice>::make(1);
        done_.emplace(std::move(done));
        // Only calls from kwin_'s unique name are answered; the proxies below aim at program_'s
        // unique name, where the object is served.
        object_ = std::make_unique<FeedbackObject>(**program_, (*kwin_)->getUniqueName(),
                                                   std::move(receiver), std::move(done_sender));
    }

    void TearDown() override {
        // The object goes first, while program_, the connection it was served on, is still open.
        object_.reset();
        commands_.reset();
        outsider_.reset();
        kwin_.reset();
        program_.reset();
    }

    // The answer to a call of ours: the text of a Next, "" for an Event, or the error.
    template <typename... Arguments>
    std::string call(OpenConnection& from, const std::string& member, Arguments... arguments) {
        // A fresh proxy is made on the caller's connection for each call. The fold expression
        // streams every argument in order, so call(*outsider_, "Event", std::int32_t{5}) sends an
        // int32 where a string is expected. Only a Next reply is read as a string, so a successful
        // Event yields "". Any sdbus::Error becomes "name: message", which lets tests compare
        // refusals such as NOT_KWIN as plain strings.
        try {
            const auto proxy =
                sdbus::createProxy(*from, (*program_)->getUniqueName(), FEEDBACK_OBJECT_PATH);
            auto method = proxy->createMethodCall(FEEDBACK_INTERFACE, member);
            ((method << arguments), ...);
            auto reply = proxy->callMethod(method);
            std::string text;
            if (member == "Next") {
                reply >> text;
            }
            return text;
        } catch (const sdbus::Error& error) {
            return error.getName() + ": " + error.getMessage();
        }
    }
    std::string next() { return call(*kwin_, "Next"); }

    // A Next call whose answer comes later, made without a blocked thread of its own: like
    // KWin's script, the stand-in goes on with other calls on its one connection meanwhile.
    // (Two threads blocked in calls on one connection can lose a reply in the bus library.)
    struct PendingNext {
        // Kept next to the future, so the proxy whose callback sets the promise lives as long as
        // the call may still be answered.
        std::unique_ptr<sdbus::IProxy> proxy;
        std::future<std::string> answer;
    };
    PendingNext next_later() {
        PendingNext pending{
            sdbus::createProxy(**kwin_, (*program_)->getUniqueName(), FEEDBACK_OBJECT_PATH), {}};
        // The promise is held by a shared pointer so the callback, which runs after this function
        // has returned, still owns it.
        auto promise = std::make_shared<std::promise<std::string>>();
        pending.answer = promise->get_future();
        pending.proxy->callMethod(
            pending.proxy->createMethodCall(FEEDBACK_INTERFACE, "Next"),
            [promise](sdbus::MethodReply& reply, const sdbus::Error* error) {
                try {
                    if (error != nullptr) {
                        // Rethrowing the delivered error sends it through the same catch as a
                        // failed read of the reply. Both reach the future as "name: message" text,
                        // matching call().
                        throw *error;
                    }
                    std::string text;
                    reply >> text;
                    promise->set_value(text);
                } catch (const sdbus::Error& failure) {
                    promise->set_value(failure.getName() + ": " + failure.getMessage());
                }
            });
        return pending;
    }
    // An empty answer means the Event call succeeded; any refusal comes back as error text.
    std::string event(const std::string& value) { return call(*kwin_, "Event", value); }

    // An Event call that asks for no answer.
    void quiet_event(const std::string& value) {
        const auto proxy =
            sdbus::createProxy(**kwin_, (*program_)->getUniqueName(), FEEDBACK_OBJECT_PATH);
        auto method = proxy->createMethodCall(FEEDBACK_INTERFACE, "Event");
        method << value;
        // With no reply expected, callMethod returns without waiting. A refused event, such as the
        // nonsense one, then leaves no trace, and the test can only watch standard output.
        method.dontExpectReply();
        proxy->callMethod(method);
    }

    // Returns true if a done notice arrives before now plus `within`. Any CommandError from
    // receive_until counts as none arriving, so done_notified(0ms) only looks for a notice already
    // waiting.
    bool done_notified(std::chrono::milliseconds within) {
        try {
            done_->receive_until(std::chrono::steady_clock::now() + within);
            return true;
        } catch (const CommandError&) {
            return false;
        }
    }

    std::unique_ptr<test::Desktop> desktop_;
    std::unique_ptr<test::ScopedBusAddress> bus_;
    std::unique_ptr<OpenConnection> program_;
    std::unique_ptr<OpenConnection> kwin_;
    std::unique_ptr<OpenConnection> outsider_;
    // Optionals, so a test can drop the command sender to end the feeders and make Next hand out
    // CLOSE, or drop the done receiver as if the command had stopped waiting.
    std::optional<CommandQueue::Sender> commands_;
    std::optional<Channel<DoneNotice>::Receiver> done_;
    std::unique_ptr<FeedbackObject> object_;
};

TEST_F(FeedbackObjectTest, PendingNextGetsTheNextTextWhileEventsAreAnswered) {
    // The Next stays unanswered for 300 ms while the queue is empty. Meanwhile an Event on the
    // same kwin_ connection gets its answer and its line printed, and the Next still waits. Only
    // the command sent afterwards answers it, with the text unchanged, carriage return included.
    PendingNext later = next_later();
    std::future<std::string>& pending = later.answer;
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);

    CapturedStdout out;
    const std::string answer = event(R"({"animate":true,"event":"ready"})");
    const std::string printed = out.text(READY_LINE);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(printed, READY_LINE);
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);

    ASSERT_TRUE(commands_->send("{\"command\":\"fly\"}\r\n"));
    EXPECT_EQ(pending.get(), "{\"command\":\"fly\"}\r\n");
}

TEST_F(FeedbackObjectTest, HandsOutQueuedTextsThenTheCloseForEver) {
    // One queued text and CLOSE, then the sender is dropped: Next hands out "1\n", then CLOSE,
    // then CLOSE again on every further call.
    ASSERT_TRUE(commands_->send("1\n"));
    ASSERT_TRUE(commands_->send(CLOSE));
    commands_.reset();
    EXPECT_EQ(next(), "1\n");
    EXPECT_EQ(next(), CLOSE);
    EXPECT_EQ(next(), CLOSE);
    EXPECT_EQ(next(), CLOSE);
}

// A text that the D-Bus library will not carry fails its own Next with the library's error,
// which is a standard D-Bus one; a NUL, which no D-Bus string holds, fails with Failed in our
// words. Either text is lost, and the next one is handed out as usual.
TEST_F(FeedbackObjectTest, TextThatCannotBeSentFailsOnlyItsOwnNext) {
    // Three texts are queued in order; the first two each fail only their own Next, and "after\n"
    // still comes out third. The second string is built with an explicit length of 4, so the NUL
    // and what follows it are kept.
    ASSERT_TRUE(commands_->send("{\"title\":\"\xef\xbf\xbe\"}\n"));
    ASSERT_TRUE(commands_->send(std::string("a\0b\n", 4)));
    ASSERT_TRUE(commands_->send("after\n"));
    EXPECT_EQ(next(),
              "org.freedesktop.DBus.Error.InvalidArgs: Failed to serialize a string value "
              "(Invalid argument)");
    EXPECT_EQ(next(),
              "org.freedesktop.DBus.Error.Failed: Command text holds a NUL byte, which a D-Bus "
              "string cannot carry");
    EXPECT_EQ(next(), "after\n");
}

TEST_F(FeedbackObjectTest, PendingNextIsAnsweredWithTheCloseWhenTheFeedersEnd) {
    // Dropping the sender while this Next waits answers it with CLOSE instead of leaving it
    // pending.
    PendingNext later = next_later();
    std::future<std::string>& pending = later.answer;
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    commands_.reset();
    EXPECT_EQ(pending.get(), CLOSE);
}

TEST_F(FeedbackObjectTest, AnswersOnlyKWinAndDecodesArgumentsFirst) {
    // This queued text must survive every refused call below; the last line checks it is still
    // first. The outsider's int32 Event fails with a standard error other than NOT_KWIN, so
    // arguments are checked before the caller. Method names are case-sensitive. None of these
    // calls prints or notifies done.
    ASSERT_TRUE(commands_->send("oldest\n"));
    CapturedStdout out;
    const std::string outsider_next = call(*outsider_, "Next");
    const std::string outsider_event = call(*outsider_, "Event", std::string(DONE_LINE));
    const std::string outsider_number = call(*outsider_, "Event", std::int32_t{5});
    const std::string next_with_argument = call(*kwin_, "Next", std::string("x"));
    const std::string lower_case = call(*kwin_, "next");
    const std::string printed = out.text();

    EXPECT_EQ(outsider_next, NOT_KWIN);
    EXPECT_EQ(outsider_event, NOT_KWIN);
    EXPECT_TRUE(outsider_number.starts_with("org.freedesktop.DBus.Error.")) << outsider_number;
    EXPECT_NE(outsider_number, NOT_KWIN);
    EXPECT_TRUE(next_with_argument.starts_with("org.freedesktop.DBus.Error."))
        << next_with_argument;
    EXPECT_NE(next_with_argument, NOT_KWIN);
    EXPECT_TRUE(lower_case.starts_with("org.freedesktop.DBus.Error.UnknownMethod")) << lower_case;
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(done_notified(0ms));
    EXPECT_EQ(next(), "oldest\n");
}

TEST_F(FeedbackObjectTest, PrintsEachAcceptedEventAndNotifiesDone) {
    // The array form is accepted and printed as READY_LINE. An object ready without animate is
    // refused with INVALID_EVENT and prints nothing. A landed event with an extra animate value is
    // printed without it. Escaped JSON keys and values match once decoded, and an array done is
    // accepted too. That gives four printed lines, ending in two done lines.
    CapturedStdout out;
    const std::string answers[] = {
        event(R"(["ready",true])"),
        event(R"({"event":"ready"})"),
        event(R"({"event":"landed","animate":"yes"})"),
        event(R"({"\u0065vent":"d\u006fne"})"),
        event(R"(["done"])"),
    };
    const std::string printed = out.text();
    EXPECT_EQ(answers[0], "");
    EXPECT_EQ(answers[1], INVALID_EVENT);
    EXPECT_EQ(answers[2], "");
    EXPECT_EQ(answers[3], "");
    EXPECT_EQ(answers[4], "");
    EXPECT_EQ(printed, std::string(READY_LINE) + LANDED_LINE + DONE_LINE + DONE_LINE);
    // The first notice waits for the command; the second found the place taken.
    EXPECT_TRUE(done_notified(0ms));
    EXPECT_FALSE(done_notified(0ms));
}

TEST_F(FeedbackObjectTest, DoneAfterTheCommandStoppedWaitingIsStillAnswered) {
    // Dropping the receiver leaves no one to take the notice, yet the done event is still printed
    // and answered with "".
    done_.reset();
    CapturedStdout out;
    const std::string answer = event(R"({"event":"done"})");
    EXPECT_EQ(out.text(), DONE_LINE);
    EXPECT_EQ(answer, "");
}

TEST_F(FeedbackObjectTest, EventWithoutReplyStillPrints) {
    // There is no reply to wait on, so text(LANDED_LINE) polls until the landed line shows. The
    // nonsense event before it prints nothing.
    CapturedStdout out;
    quiet_event(R"({"event":"nonsense"})");
    quiet_event(R"({"event":"landed"})");
    EXPECT_EQ(out.text(LANDED_LINE), LANDED_LINE);
}

TEST_F(FeedbackObjectTest, GoneReaderOfStandardOutputChangesNoAnswer) {
    // Ignoring SIGPIPE turns a write to a pipe without a reader into an EPIPE error instead of
    // ending the test process. Closing fds[0] first makes every write through standard output fail
    // that way.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::string answers[2];
    {
        // Standard output goes to the pipe only inside this block, and it is restored before the
        // write end is closed.
        const CapturedStdout out(fds[1]);
        answers[0] = event(R"({"event":"ready","animate":false})");
        answers[1] = event(R"({"event":"done"})");
    }
    ::close(fds[1]);
    // Both events still succeed and done is still notified, so a failed print changes no answer.
    EXPECT_EQ(answers[0], "");
    EXPECT_EQ(answers[1], "");
    EXPECT_TRUE(done_notified(0ms));
}

TEST_F(FeedbackObjectTest, ScreenLockSubscriptionPassesOnWhatEachSignalCarried) {
    // Made before the desktop emits anything; the test expects every one of the four signals below
    // to reach it, and it starts unlocked.
    ScreenLockSubscription subscription(**program_);
    EXPECT_FALSE(subscription.screen_locked());
    // A string argument, and two booleans where one fits, each come through as nullopt; the two
    // lock signals come through as false and true.
    desktop_->apply({{"type", "activeChanged"}, {"args", json::array({"yes"})}});
    desktop_->apply({{"type", "activeChanged"}, {"args", json::array({true, true})}});
    desktop_->apply({{"type", "lock"}, {"value", false}});
    desktop_->apply({{"type", "lock"}, {"value", true}});

    const auto signals = subscription.signals();
    // Collects up to four items on another thread. next() returning no value means the stream
    // ended, which stops the loop early.
    auto received = std::async(std::launch::async, [&] {
        std::vector<std::optional<bool>> items;
        while (items.size() < 4) {
            const std::optional<std::optional<bool>> item = signals->next();
            if (!item) {
                break;
            }
            items.push_back(*item);
        }
        return items;
    });
    // If four items have not arrived within five seconds, end() makes next() return no value, so
    // get() below cannot hang.
    if (received.wait_for(5s) != std::future_status::ready) {
        signals->end();
    }
    EXPECT_EQ(received.get(),
              (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, false, true}));
    // The last signal carried true, so the subscription reports the screen locked.
    EXPECT_TRUE(subscription.screen_locked());
}

}  // namespace
}  // namespace ostrel
