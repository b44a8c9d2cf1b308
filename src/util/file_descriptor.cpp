/*
 * Closes owned descriptors when they are replaced, and reads a borrowed descriptor in pieces up to
 * a limit.
 */
#include "util/file_descriptor.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.hpp"

namespace kesa {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::expected<std::string, Error> read_at_most(int fd, size_t max_bytes) {
    std::string out;
    char buf[65536];
    while (out.size() < max_bytes) {
        // Each request is cut to the room left: with a limit of 100000, the reads ask for at most
        // 65536 and then 34464 bytes.
        const size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace kesa
