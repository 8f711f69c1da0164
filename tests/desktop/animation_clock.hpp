#pragma once

#include <QAnimationDriver>

namespace ostrel::desktop {

// The clock of the animations in the desktop's scenes (and of their QML Timers while an
// animation runs). Left to Qt, it follows the wall clock; held (the scenario's "clock": "held"),
// it stands still until a test moves it on, so that a test sees a scene at a moment it chose
// (its first frame, mid-flight, landed) however slowly the machine runs.
class AnimationClock : public QAnimationDriver {
    Q_OBJECT
  public:
    AnimationClock();

    // Takes over from Qt's own clock, frozen at its current time.
    void hold();
    bool held() const { return held_; }
    // Moves a held clock on by `ms` and lets every running animation take that step before it
    // returns: values, bindings and what follows a finished animation are all up to date.
    void advance_by(qint64 ms);

    qint64 elapsed() const override;

  protected:
    void start() override;

  private:
    bool held_ = false;
    qint64 now_ = 0;         // the held time, in ms
    qint64 started_at_ = 0;  // now_ when the animations last started running
};

}  // namespace ostrel::desktop
