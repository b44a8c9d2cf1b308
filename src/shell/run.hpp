// run: the whole start-up of the desktop program. Builds the configuration on a thread with an
// 8 MiB stack, builds the GTK application (single instance "app.kesa.desktop"), and runs its
// loop; the first activation creates the main window and runs setup, later ones (a second
// launch) show the window.
//
// Call once, from main, on the main thread. Ends the process itself after the loop; returns
// only when building the application failed.
#pragma once

namespace kesa::shell {

void run();

// Ends the process with the status after flushing standard output and error; the background
// loops and threads are not stopped, they end with it. Safe from any thread.
[[noreturn]] void end_process(int status);

}  // namespace kesa::shell
