/*
 * Tests for CommandQueue, a bounded queue with copyable senders and one receiver that is handed a
 * callback for each receive. Texts go out in order, a receive with nothing queued waits for a
 * send, and std::nullopt, the close, answers every receive once the last sender is gone. Inbox
 * collects deliveries under a mutex so they can be checked from any thread. Tests that block run
 * the blocking call through std::async and use a timeout to show that it is still waiting before
 * releasing it.
 */
#include "feedback/command_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::optional<std::string>>;

// Deliveries land here, on whichever thread makes them.
class Inbox {
  public:
    CommandQueue::Delivery delivery() {
        // The lambda captures this, so the Inbox must outlive any delivery it has handed out that
        // may still run.
        return [this](std::optional<std::string> text) {
            std::lock_guard guard(mutex_);
            texts_.push_back(std::move(text));
            changed_.notify_all();
        };
    }
    // Waits up to two seconds for `count` deliveries in all.
    Texts wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups; after two seconds whatever has arrived is
        // returned, so a shortfall shows as a mismatch instead of a hang.
        changed_.wait_for(lock, 2s, [&] { return texts_.size() >= count; });
        return texts_;
    }
    // Tests read this right after receive or send, so they expect a delivery that can be made to
    // have run before that call returns.
    Texts now() {
        std::lock_guard guard(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Texts texts_;
};

// Receives `count` times and returns what came at once.
Texts receive(CommandQueue::Receiver& receiver, std::size_t count) {
    Inbox inbox;
    for (std::size_t i = 0; i < count; ++i) {
        receiver.receive(inbox.delivery());
    }
    return inbox.now();
}

TEST(CommandQueue, HandsOutQueuedTextsInOrderThenTheClose) {
    auto [sender, receiver] = CommandQueue::make();
    {
        // A copy counts as a sender of its own; when it goes at the end of this scope, the queue
        // stays open.
        const CommandQueue::Sender other = sender;
        EXPECT_TRUE(sender.send("a\n"));
        EXPECT_TRUE(other.send("b\r\n"));
    }
    // One sender is still there: the queue is open and the third receive waits.
    Inbox waiting;
    EXPECT_EQ(receive(receiver, 2), (Texts{"a\n", "b\r\n"}));
    // With nothing queued and a sender still there, this third receive stays pending.
    receiver.receive(waiting.delivery());
    EXPECT_TRUE(waiting.now().empty());

    EXPECT_TRUE(sender.send("c"));
    EXPECT_TRUE(sender.send("d"));
    // "c" answers the pending receive and "d" stays queued.
    EXPECT_EQ(waiting.now(), (Texts{"c"}));
    { const CommandQueue::Sender last = std::move(sender); }
    // The close does not discard "d": it is delivered first, and every later receive gets
    // std::nullopt.
    EXPECT_EQ(receive(receiver, 3), (Texts{"d", std::nullopt, std::nullopt}));
}

TEST(CommandQueue, LastSenderGoingAnswersEveryWaitingReceive) {
    auto [sender, receiver] = CommandQueue::make();
    Inbox inbox;
    receiver.receive(inbox.delivery());
    receiver.receive(inbox.delivery());
    // Held on the heap so the test chooses exactly when the last sender goes.
    auto copy = std::make_unique<CommandQueue::Sender>(sender);
    { const CommandQueue::Sender gone = std::move(sender); }
    EXPECT_TRUE(inbox.now().empty()) << "a copy still sends";
    copy.reset();
    EXPECT_EQ(inbox.now(), (Texts{std::nullopt, std::nullopt}));
}

TEST(CommandQueue, OneTextGoesToExactlyOneOfTwoWaitingReceives) {
    auto [sender, receiver] = CommandQueue::make();
    Inbox first;
    Inbox second;
    receiver.receive(first.delivery());
    receiver.receive(second.delivery());
    EXPECT_TRUE(sender.send("x"));
    // The text reaches exactly one of the two pending callbacks; which one is not checked.
    EXPECT_EQ(first.now().size() + second.now().size(), 1u);
    EXPECT_TRUE(sender.send("y"));
    EXPECT_EQ(first.now().size() + second.now().size(), 2u);
}

TEST(CommandQueue, FullQueueBlocksTheSenderUntilAReceive) {
    // The test expects four texts to fill a queue of this capacity, so the fifth send blocks.
    auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sender.send(std::to_string(i)));
    }
    // The blocking send runs on another thread; a 200 ms timeout shows it is still waiting.
    auto fifth = std::async(std::launch::async, [&sender = sender] { return sender.send("4"); });
    EXPECT_EQ(fifth.wait_for(200ms), std::future_status::timeout);
    // Taking one text frees a slot, so the blocked "4" is queued behind "1", "2" and "3".
    EXPECT_EQ(receive(receiver, 1), (Texts{"0"}));
    ASSERT_EQ(fifth.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(fifth.get());
    EXPECT_EQ(receive(receiver, 4), (Texts{"1", "2", "3", "4"}));
}

TEST(CommandQueue, ReceiverGoingFailsBlockedAndLaterSends) {
    auto [sender, receiver] = CommandQueue::make(COMMAND_QUEUE_CAPACITY);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sender.send("x"));
    }
    // Moved to the heap so the receiver can be destroyed while a send is blocked.
    auto owned = std::make_unique<CommandQueue::Receiver>(std::move(receiver));
    auto blocked = std::async(std::launch::async, [&sender = sender] { return sender.send("y"); });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    owned.reset();
    ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
    // Once the receiver is gone, send returns false, both for the blocked call and for any later
    // one.
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(sender.send("z"));
}

TEST(CommandQueue, ReceiverGoingDropsWaitingReceivesUnanswered) {
    auto [sender, receiver] = CommandQueue::make();
    Inbox inbox;
    auto owned = std::make_unique<CommandQueue::Receiver>(std::move(receiver));
    owned->receive(inbox.delivery());
    owned.reset();
    EXPECT_FALSE(sender.send("x"));
    { const CommandQueue::Sender last = std::move(sender); }
    // A pending receive is dropped when the receiver goes, and is not answered even after the last
    // sender leaves.
    EXPECT_TRUE(inbox.now().empty());
}

// What a delivery answers through may go right after close(): no delivery may run later, not
// even one handed in after the close while senders are still there.
TEST(CommandQueue, ClosedReceiverDropsLaterReceivesUnanswered) {
    auto [sender, receiver] = CommandQueue::make();
    Inbox inbox;
    ASSERT_TRUE(sender.send("queued before the close"));
    // The text queued before close() is never delivered either.
    receiver.close();
    receiver.receive(inbox.delivery());
    EXPECT_FALSE(sender.send("x"));
    { const CommandQueue::Sender last = std::move(sender); }
    EXPECT_TRUE(inbox.now().empty());
}

TEST(CommandQueue, ReceiverGoingWaitsForADeliveryInProgress) {
    auto [sender, receiver] = CommandQueue::make();
    auto owned = std::make_unique<CommandQueue::Receiver>(std::move(receiver));
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished = false;
    // The delivery runs on the sending thread and holds there until release is set.
    owned->receive([&](std::optional<std::string>) {
        entered.set_value();
        release.get_future().wait();
        finished = true;
    });
    auto delivering = std::async(std::launch::async, [&sender = sender] { sender.send("x"); });
    entered.get_future().wait();
    // Destroying the receiver on another thread; finished is read after reset returns, so it must
    // already be true.
    auto closing = std::async(std::launch::async, [&] {
        owned.reset();
        return finished.load();
    });
    // After 200 ms the destruction must still be waiting for the held delivery.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(closing.get());
}

}  // namespace
}  // namespace ostrel
