#pragma once

#include <sdbus-c++/IProxy.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feedback/command_queue.hpp"
#include "main/connection.hpp"

namespace ostrel {

// The longest command line forwarded, line feed included.
inline constexpr std::size_t MAX_COMMAND_BYTES = 8192;

// Forwards each line read from fd, unchanged, as one command. End of input, a read failure, a
// line that is not UTF-8 or one longer than MAX_COMMAND_BYTES sends the close command and ends
// the reading; so does nothing once the queue refuses a text.
void forward_command_lines(int fd, CommandQueue::Sender commands);

// Thread body: forward_command_lines on standard input.
void read_commands(CommandQueue::Sender commands);

// What the screen saver's ActiveChanged signals carried, in order, for a thread to wait on: the
// boolean, or nothing for a body that was not exactly one boolean. Any client can send the
// signal, so each counts only when it came from the screen saver's own connection. Until that
// is known, each sender's first lock waits here; the rest would change nothing for the watcher,
// which acts on the first lock alone, and are dropped.
class ScreenLockSignals {
  public:
    void push(const std::string& sender, std::optional<bool> active);
    // From now on only the signals of `sender` count, those that came before included.
    void accept_only(const std::string& sender);
    // No more signals will come.
    void end();
    // Blocks until a signal of the accepted sender is there (returned) or the sequence has
    // ended (nothing).
    std::optional<std::optional<bool>> next();

  private:
    struct Item {
        std::string sender;
        std::optional<bool> active;
    };

    // Before the screen saver is known: whether this signal is a lock, and the first of its
    // sender's.
    bool first_lock_of(const std::string& sender, std::optional<bool> active) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::optional<std::string> sender_;
    bool ended_ = false;
};

// The subscription to ActiveChanged; it lasts as long as this object, which must not outlive
// the connection. The signals go on to whoever holds signals().
class ScreenLockSubscription {
  public:
    // Subscribes; failures as CommandError.
    explicit ScreenLockSubscription(Connection& connection);
    // Unsubscribes and ends the sequence.
    ~ScreenLockSubscription();
    ScreenLockSubscription(const ScreenLockSubscription&) = delete;
    ScreenLockSubscription& operator=(const ScreenLockSubscription&) = delete;

    // The screen saver's GetActive: whether the screen is locked now. Its answer also names the
    // screen saver's connection, the one sender whose signals count from then on.
    bool screen_locked();
    const std::shared_ptr<ScreenLockSignals>& signals() const { return signals_; }

  private:
    std::shared_ptr<ScreenLockSignals> signals_;
    std::unique_ptr<sdbus::IProxy> screen_saver_;
};

// Thread body: sends the close command at the first signal that says the screen is locked.
void watch_screen_lock(std::shared_ptr<ScreenLockSignals> signals, CommandQueue::Sender commands);

}  // namespace ostrel
