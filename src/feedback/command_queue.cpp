/*
 * Implements the queue's shared State as seen from its two kinds of handle. Every Sender copy
 * shares one State with the single Receiver. senders counts the live handles, and texts holds up
 * to capacity unread commands. waiting holds deliveries left by receive when there was nothing to
 * read. delivering counts deliveries running outside the mutex, and close waits for it through
 * idle.
 */
#include "feedback/command_queue.hpp"

namespace ostrel {

// Copies count as senders, so the queue stays open until every copy is gone.
CommandQueue::Sender::Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
}

CommandQueue::Sender::~Sender() {
    // A moved-from sender has no state and counts for nothing.
    if (!state_) {
        return;
    }
    std::deque<Delivery> closing;
    {
        std::lock_guard guard(state_->mutex);
        if (--state_->senders != 0) {
            return;
        }
        closing.swap(state_->waiting);
        // Counted before the lock drops, so a close that starts now waits for these answers to
        // finish.
        state_->delivering += closing.size();
    }
    for (Delivery& delivery : closing) {
        deliver(std::move(delivery), std::nullopt);
    }
}

void CommandQueue::Sender::deliver(Delivery delivery, std::optional<std::string> text) const {
    delivery(std::move(text));
    // Whatever the delivery holds goes before the receiver may learn that it is over.
    delivery = nullptr;
    std::lock_guard guard(state_->mutex);
    if (--state_->delivering == 0) {
        state_->idle.notify_all();
    }
}

bool CommandQueue::Sender::send(std::string text) const {
    std::unique_lock lock(state_->mutex);
    while (true) {
        if (!state_->receiver_alive) {
            return false;
        }
        // A waiting delivery means texts is empty, so the text skips the buffer and goes straight
        // to the receiver's delivery, outside the lock.
        if (!state_->waiting.empty()) {
            Delivery delivery = std::move(state_->waiting.front());
            state_->waiting.pop_front();
            ++state_->delivering;
            lock.unlock();
            deliver(std::move(delivery), std::move(text));
            return true;
        }
        if (state_->texts.size() < state_->capacity) {
            state_->texts.push_back(std::move(text));
            return true;
        }
        // Woken when receive takes a text or close runs; the loop then checks everything again.
        state_->space.wait(lock);
    }
}

void CommandQueue::Receiver::close() {
    if (!state_) {
        return;
    }
    // Declared before the lock so that they are destroyed after it is released.
    std::deque<Delivery> dropped;
    std::deque<std::string> unread;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->waiting);
    unread.swap(state_->texts);
    state_->space.notify_all();
    // Deliveries already handed out by senders may still be running; close returns only once each
    // has finished.
    state_->idle.wait(lock, [this] { return state_->delivering == 0; });
}

void CommandQueue::Receiver::receive(Delivery delivery) {
    std::optional<std::string> text;
    bool closed = false;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->receiver_alive) {
            closed = true;
        } else if (!state_->texts.empty()) {
            text = std::move(state_->texts.front());
            state_->texts.pop_front();
            state_->space.notify_one();
        } else if (state_->senders != 0) {
            state_->waiting.push_back(std::move(delivery));
            return;
        }
    }
    if (closed) {
        // Nothing is answered any more; the delivery goes with what it holds, outside the lock.
        return;
    }
    delivery(std::move(text));
}

std::pair<CommandQueue::Sender, CommandQueue::Receiver> CommandQueue::make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
}

}  // namespace ostrel
