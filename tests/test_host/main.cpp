// kesa_test_host --data-dir DIR --port N [--assets DIR]
//
// Prints "listening on http://127.0.0.1:PORT" once the port is bound and serves until SIGINT or
// SIGTERM.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "test_host/host_server.hpp"
#include "util/allocator.hpp"

namespace {

// Like the program, the host ends without waiting for its background work: a sync pass or a
// command may be inside a long exchange with a server, and none of it has to finish.
[[noreturn]] void end_host() {
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The program's allocator settings, so that what is measured through the host is the
    // program's memory.
    kesa::settle_allocator();
    auto options = kesa::test_host::parse_host_args(argc, argv);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().text.c_str());
        return 2;
    }

    // Blocked before any thread starts, so that only the waiter below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto host = kesa::test_host::HostServer::start(std::move(*options));
    if (!host) {
        std::fprintf(stderr, "kesa_test_host: %s\n", host.error().text.c_str());
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%d\n", (*host)->port());
    std::fflush(stdout);

    std::thread([&] {
        int received = 0;
        sigwait(&signals, &received);
        (*host)->stop();
        end_host();
    }).detach();
    (*host)->run();
    // run() also ends without a signal when the server fails.
    end_host();
}
