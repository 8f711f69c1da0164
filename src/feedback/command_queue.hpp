#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 4;
// What the overlay gets once nothing more will come; the feeders also send it themselves.
inline constexpr std::string_view CLOSE_COMMAND = R"({"command":"close"})";

// The commands on their way from the feeder threads to the overlay's Next calls. Senders block
// while the queue is full; the receiver never blocks: it leaves a delivery that the next text,
// or the close, is handed to on the thread that brings it.
class CommandQueue {
  public:
    // Takes the next text, or nothing once the queue is closed and empty. Never called with
    // the queue's lock held, so it may answer a D-Bus call.
    using Delivery = std::function<void(std::optional<std::string>)>;

  private:
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;
        std::condition_variable space;  // a text left, or the receiver went
        std::condition_variable idle;   // no delivery is running outside the lock
        std::deque<std::string> texts;
        std::deque<Delivery> waiting;
        std::size_t capacity;
        std::size_t senders = 1;
        std::size_t delivering = 0;
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(const Sender& other);
        Sender(Sender&&) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        // The last sender to go closes the queue: waiting receivers learn it at once.
        ~Sender();

        // Queues the text, or hands it to a waiting receiver; blocks while the queue is full.
        // False once the receiver has gone, also for a send that was blocked when it went.
        bool send(std::string text) const;

      private:
        void deliver(Delivery delivery, std::optional<std::string> text) const;

        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Closes the queue: blocked senders fail, and deliveries still waiting are dropped
        // unanswered. Returns only once no delivery runs any more, so that what a delivery
        // answers through (the bus connection, the served object) may go right after.
        void close();

        // Hands the oldest text to `delivery` now if there is one, or nothing if the senders
        // have all gone and the queue is empty; otherwise keeps it until a text comes or the
        // last sender goes. Once the receiver has closed, the delivery is dropped unanswered.
        void receive(Delivery delivery);

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity = COMMAND_QUEUE_CAPACITY);
};

}  // namespace ostrel
