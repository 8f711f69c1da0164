#include "feedback/command_feeders.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"
#include "main/utf8.hpp"

namespace ostrel {
namespace {

constexpr const char* SCREEN_SAVER = "org.freedesktop.ScreenSaver";

// Lines read from a descriptor through a buffer of our own; bytes read beyond a line wait there
// for the next one.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    // Up to and including the first line feed, at most `limit` bytes; empty at end of input.
    // False when a read fails.
    bool read_line(std::string& line, std::size_t limit) {
        line.clear();
        while (line.size() < limit) {
            if (start_ == end_) {
                const ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
                if (count < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    // A standard input that was never open reads as its end.
                    return errno == EBADF;
                }
                if (count == 0) {
                    return true;
                }
                start_ = 0;
                end_ = static_cast<std::size_t>(count);
            }
            const char c = buffer_[start_++];
            line.push_back(c);
            if (c == '\n') {
                break;
            }
        }
        return true;
    }

  private:
    int fd_;
    std::array<char, 8192> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

void forward_command_lines(int fd, CommandQueue::Sender commands) {
    LineReader reader(fd);
    std::string line;
    line.reserve(MAX_COMMAND_BYTES + 1);
    while (reader.read_line(line, MAX_COMMAND_BYTES + 1) && !line.empty() &&
           line.size() <= MAX_COMMAND_BYTES && is_valid_utf8(line)) {
        if (!commands.send(line)) {
            return;
        }
    }
    (void)commands.send(std::string(CLOSE_COMMAND));
}

void read_commands(CommandQueue::Sender commands) {
    forward_command_lines(STDIN_FILENO, std::move(commands));
}

void ScreenLockSignals::push(const std::string& sender, std::optional<bool> active) {
    std::lock_guard guard(mutex_);
    if (sender_ ? sender != *sender_ : !first_lock_of(sender, active)) {
        return;
    }
    items_.push_back({sender, active});
    changed_.notify_one();
}

bool ScreenLockSignals::first_lock_of(const std::string& sender, std::optional<bool> active) const {
    // Keeping no more than that, no client can make us hold more than one signal of its own.
    return active == true &&
           std::ranges::none_of(items_, [&](const Item& item) { return item.sender == sender; });
}

void ScreenLockSignals::accept_only(const std::string& sender) {
    std::lock_guard guard(mutex_);
    std::erase_if(items_, [&](const Item& item) { return item.sender != sender; });
    sender_ = sender;
    changed_.notify_all();
}

void ScreenLockSignals::end() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::optional<bool>> ScreenLockSignals::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (sender_ && !items_.empty()) || ended_; });
    if (!sender_ || items_.empty()) {
        return std::nullopt;
    }
    const std::optional<bool> active = items_.front().active;
    items_.pop_front();
    return active;
}

ScreenLockSubscription::ScreenLockSubscription(Connection& connection)
    : signals_(std::make_shared<ScreenLockSignals>()) {
    screen_saver_ =
        dbus_call([&] { return sdbus::createProxy(connection, SCREEN_SAVER, "/ScreenSaver"); });
    // The bus hands us a signal sent straight to our own name whatever our match says, and the
    // library's own filter cannot tell the service's unique name from its well-known one: each
    // signal keeps its sender, to be judged once GetActive has named the screen saver's.
    dbus_call([&] {
        screen_saver_->registerSignalHandler(
            SCREEN_SAVER, "ActiveChanged", [signals = signals_](sdbus::Signal& signal) {
                signals->push(signal.getSender(), sole_argument<bool>(signal));
            });
        screen_saver_->finishRegistration();
    });
}

ScreenLockSubscription::~ScreenLockSubscription() {
    screen_saver_.reset();
    signals_->end();
}

bool ScreenLockSubscription::screen_locked() {
    sdbus::MethodReply reply = call_method(*screen_saver_, SCREEN_SAVER, "GetActive");
    // The bus stamps every message with its sender's unique name, so the reply names the
    // connection that owns the screen saver's name right now.
    const bool locked = reply_value<bool>(reply);
    signals_->accept_only(reply.getSender());
    return locked;
}

void watch_screen_lock(std::shared_ptr<ScreenLockSignals> signals, CommandQueue::Sender commands) {
    while (const std::optional<std::optional<bool>> active = signals->next()) {
        if (active->value_or(false)) {
            (void)commands.send(std::string(CLOSE_COMMAND));
            return;
        }
    }
}

}  // namespace ostrel
