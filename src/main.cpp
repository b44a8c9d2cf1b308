// The process entry: everything happens in run.
#include "shell/run.hpp"

int main() {
    kesa::shell::run();
    return 0;
}
