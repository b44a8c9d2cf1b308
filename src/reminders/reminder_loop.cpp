/*
 * Drives the scan in a loop: each scan returns the next due time, reminder_sleep turns it into a
 * wait, and the wake signal cuts that wait short.
 */
#include "reminders/reminder_loop.hpp"

namespace kesa::reminders {

using namespace std::chrono;

WallTime SystemLoopClock::now() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

bool SystemLoopClock::wait(WakeSignal& signal, seconds duration) {
    return signal.wait_for(duration_cast<milliseconds>(duration));
}

seconds reminder_sleep(std::optional<WallTime> next, WallTime after_scan) {
    if (!next)
        return seconds{60};
    auto diff = duration_cast<seconds>(*next - after_scan);  // truncates toward zero
    if (diff.count() <= 1)
        return seconds{1};
    // The cap bounds how long a change of the wall clock can go unnoticed, since the wait itself
    // does not follow that clock.
    if (diff.count() > 300)
        return seconds{300};
    return diff;
}

void run_reminder_loop(ReminderService& service, std::stop_token stop, LoopClock& clock) {
    // Without this a stop request would be noticed only when the current sleep ends, up to 300 s
    // later.
    std::stop_callback wake_on_stop(stop, [&service] { service.wake.notify(); });
    while (!stop.stop_requested()) {
        auto next = scan_due_reminders(service, clock.now());
        if (stop.stop_requested())
            break;
        clock.wait(service.wake, reminder_sleep(next, clock.now()));
    }
}

void start_reminder_loop(ReminderService& service) {
    service.loop = std::jthread([&service](std::stop_token stop) {
        SystemLoopClock clock;
        run_reminder_loop(service, stop, clock);
    });
}

}  // namespace kesa::reminders
