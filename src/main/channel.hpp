#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "main/command_error.hpp"

namespace ostrel {

// A bounded channel between threads. Senders offer without waiting; the one receiver waits
// with a deadline. The receiver learns when every sender has gone, and senders find out
// (by a refused offer) when the receiver has.
template <typename T>
class Channel {
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> items;
        std::size_t capacity;
        std::size_t senders = 1;
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(const Sender& other) : state_(other.state_) {
            std::lock_guard guard(state_->mutex);
            ++state_->senders;
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!state_) {
                return;
            }
            std::lock_guard guard(state_->mutex);
            if (--state_->senders == 0) {
                state_->changed.notify_all();
            }
        }

        // Returns false, dropping the value, when the channel is full or nobody receives.
        bool try_send(T value) const {
            std::lock_guard guard(state_->mutex);
            if (!state_->receiver_alive || state_->items.size() >= state_->capacity) {
                return false;
            }
            state_->items.push_back(std::move(value));
            state_->changed.notify_one();
            return true;
        }

      private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) {
                return;
            }
            std::lock_guard guard(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }

        // Waits until a value arrives, the deadline passes or every sender has gone.
        T receive_until(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(state_->mutex);
            const bool ready = state_->changed.wait_until(
                lock, deadline, [this] { return !state_->items.empty() || state_->senders == 0; });
            if (!state_->items.empty()) {
                T value = std::move(state_->items.front());
                state_->items.pop_front();
                return value;
            }
            if (!ready) {
                throw CommandError("timed out waiting on channel");
            }
            throw CommandError("channel is empty and sending half is closed");
        }

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace ostrel
