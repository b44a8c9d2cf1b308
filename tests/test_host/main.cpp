// kesa_test_host --data-dir DIR --port N [--assets DIR]
//
// Prints "listening on http://127.0.0.1:PORT" once the port is bound and serves until SIGINT or
// SIGTERM.

#include <csignal>
#include <cstdio>
#include <thread>

#include "test_host/host_server.hpp"

int main(int argc, char** argv) {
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

    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        (*host)->stop();
    });
    (*host)->run();
    // run() also ends without a signal when the server fails; release the waiter then.
    if (waiter.joinable()) {
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    host->reset();
    return 0;
}
