// The reminder loop: scans at once, then sleeps until the next reminder (1 to 300 s, 60 s when
// nothing lies ahead) or until the service's wake signal, and scans again. Runs on a thread of
// its own; ends only when its stop token is asked to stop. The clock is a parameter so that the
// loop's timing can be tested without real sleeps.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "reminders/due_reminders.hpp"
#include "reminders/reminder_service.hpp"

namespace kesa::reminders {

class LoopClock {
  public:
    virtual ~LoopClock() = default;
    virtual WallTime now() = 0;
    // Waits up to `duration` on a monotonic clock or until the signal; true when woken.
    virtual bool wait(WakeSignal& signal, std::chrono::seconds duration) = 0;
};

class SystemLoopClock final : public LoopClock {
  public:
    WallTime now() override;
    bool wait(WakeSignal& signal, std::chrono::seconds duration) override;
};

// The sleep after a scan: next minus the time read after the scan, in whole seconds truncated
// toward zero, held between 1 and 300; 60 s when nothing is ahead.
std::chrono::seconds reminder_sleep(std::optional<WallTime> next, WallTime after_scan);

void run_reminder_loop(ReminderService& service, std::stop_token stop, LoopClock& clock);

// Starts the loop on its own thread with the system clock, kept in service.loop: it runs until
// the service is destroyed, which stops and joins it.
void start_reminder_loop(ReminderService& service);

}  // namespace kesa::reminders
