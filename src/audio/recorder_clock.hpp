// The recorder's view of time: a monotonic reading and a sleep. The steady clock in production;
// tests substitute a clock whose sleep advances a counter, so hours of ticks run at once.
// The steady clock is stateless and safe from any thread; a fake belongs to one recording.
#pragma once

#include <chrono>
#include <memory>

namespace kesa::audio {

class RecorderClock {
  public:
    virtual ~RecorderClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<RecorderClock> steady_recorder_clock();

}  // namespace kesa::audio
