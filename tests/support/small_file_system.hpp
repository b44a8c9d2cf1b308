// A full disk for a test: a tmpfs of a few kilobytes, mounted in a child process's own mount
// namespace (as root, or in a user namespace where the system allows one), so that neither the
// test process nor the system sees it and nothing is left mounted when the child ends.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesa::test {

namespace small_fs_detail {

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

inline bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text);
    ::close(fd);
    return ok;
}

// Exit status of a child that could make no small file system.
inline constexpr int kUnavailable = 77;

}  // namespace small_fs_detail

// Runs body in a child process with a tmpfs of `bytes` mounted on the existing folder
// `mount_point`, and gives the text body returned; none where no such file system can be made
// here. The child must not use the parent's database connections: open them anew in body.
inline std::optional<std::string> on_small_file_system(const std::filesystem::path& mount_point,
                                                       size_t bytes,
                                                       const std::function<std::string()>& body) {
    using namespace small_fs_detail;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        bool ns = ::unshare(CLONE_NEWNS) == 0;
        if (!ns && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0)
            ns = write_proc("/proc/self/setgroups", "deny") &&
                 write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                 write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        // Private first, so that the mount cannot propagate out of this namespace.
        const std::string options = "size=" + std::to_string(bytes);
        if (!ns || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
                0)
            ::_exit(kUnavailable);
        std::string out = body();
        ::_exit(write_all(fds[1], out) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process ended with status " + std::to_string(status) + ": " + out;
    return out;
}

}  // namespace kesa::test
