// An owned file descriptor and reading from one.
//
// UniqueFd closes its descriptor when it goes; it is moved, never copied. read_at_most reads
// from the descriptor's position until its end or until it holds max_bytes, whichever comes
// first, so a file that grows while it is read never fills memory past the caller's bound.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kesa {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The error text is os_error_text of the failed read.
std::expected<std::string, Error> read_at_most(int fd, size_t max_bytes);

}  // namespace kesa
