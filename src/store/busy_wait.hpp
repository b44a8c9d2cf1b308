// How the library's connections wait for another connection (another program) that writes: up
// to kBusyWaitMs, then the statement fails with "database is locked". Every connection opened
// through Database::open_connection waits this way.
//
// A program that must end before a holder lets go gives up waiting, once and for good: a
// statement waiting then fails at once, and so do later ones that find the library locked. Safe
// from any thread.
#pragma once

namespace kesa::store {

inline constexpr int kBusyWaitMs = 10000;

void give_up_waiting();
// Whether a statement of this process waits for another connection now.
bool waiting_for_another_connection();

}  // namespace kesa::store
