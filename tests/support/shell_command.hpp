// Runs a shell command for a test and gives its standard output, trailing blanks and line
// feeds removed ("" when it cannot run).
#pragma once

#include <cstdio>
#include <string>

namespace kesa::test {

inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace kesa::test
