#pragma once

#include <string>

#include "feedback/command_queue.hpp"
#include "main/bus_object.hpp"
#include "main/channel.hpp"

namespace ostrel {

inline constexpr const char* FEEDBACK_OBJECT_PATH = "/com/quorvel/Ostrel/Feedback";
inline constexpr const char* FEEDBACK_INTERFACE = "com.quorvel.Ostrel.Feedback";

// What the overlay's done event tells the waiting command.
struct DoneNotice {};

// The overlay's line to the program: it pulls its commands with Next and reports its progress
// with Event, whose lines are the command's standard output.
class FeedbackObject : public BusObject {
  public:
    FeedbackObject(Connection& connection, std::string kwin, CommandQueue::Receiver commands,
                   Channel<DoneNotice>::Sender done);
    // A pending Next is answered on a feeder's thread, and its answer can be built only while
    // the object is registered (the library checks it against the method's signature, which
    // goes with the object). So the queue stops delivering first, dropping the calls still
    // pending, and a Next that comes meanwhile finds it closed; only then does the object go.
    ~FeedbackObject() override {
        commands_.close();
        stop_serving();
    }

  private:
    void next(sdbus::Result<std::string>&& result);
    void event(sdbus::Result<>&& result, const std::string& value);

    CommandQueue::Receiver commands_;
    Channel<DoneNotice>::Sender done_;
};

}  // namespace ostrel
