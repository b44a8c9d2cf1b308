// Running work on the GTK main thread from any thread.
#pragma once

#include <functional>

namespace kesa::platform {

// Queues fn on the default main context; it runs on the thread that runs the GTK main loop.
// Never runs fn synchronously, so a caller holding a lock cannot re-enter itself.
void post_to_main(std::function<void()> fn);

}  // namespace kesa::platform
