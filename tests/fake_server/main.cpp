// The fake server as a program: kesa_fake_server [--port N]. Prints
// "listening on http://127.0.0.1:PORT" and serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "fake_server/fake_server.hpp"
#include "fake_server/server_api.hpp"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: kesa_fake_server [--port N]\n");
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

    try {
        kesa::test::FakeServer server(port);
        kesa::test::install_control_api(server);
        std::cout << "listening on " << server.origin() << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kesa_fake_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
