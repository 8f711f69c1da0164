#include "animation_clock.hpp"

namespace ostrel::desktop {

AnimationClock::AnimationClock() = default;

void AnimationClock::hold() {
    if (held_) return;
    held_ = true;
    install();
}

void AnimationClock::advance_by(qint64 ms) {
    now_ += ms;
    // Animations only count time while the driver runs; a step taken while none runs is
    // simply time that has passed before the next one starts.
    if (isRunning()) advance();
}

qint64 AnimationClock::elapsed() const { return isRunning() ? now_ - started_at_ : 0; }

void AnimationClock::start() {
    started_at_ = now_;
    QAnimationDriver::start();
}

}  // namespace ostrel::desktop
