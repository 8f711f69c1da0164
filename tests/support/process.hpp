#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

// Owns one descriptor.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe make_pipe();  // both ends close-on-exec

// A directory under $TMPDIR (or /tmp) that is removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The current environment with `overrides` applied (an entry replaces a variable of the same
// name) and the variables in `removed` dropped.
std::vector<std::string> make_environment(const std::map<std::string, std::string>& overrides,
                                          const std::vector<std::string>& removed);

// Limits that a child is started under, and the test process is not.
struct ChildLimits {
    std::optional<rlim_t> file_size = {};  // RLIMIT_FSIZE, in bytes
    std::optional<int> cpu = {};           // the one CPU it may run on
};

struct SpawnOptions {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::filesystem::path cwd;
    int stdin_fd = -1;   // -1: /dev/null
    int stdout_fd = -1;  // -1: inherited
    int stderr_fd = -1;  // -1: inherited
    ChildLimits limits = {};
};

// Starts a child that is killed when the test process dies, so that a crashed test leaves no
// bus or desktop behind. The child starts with SIGPIPE and SIGXFSZ at their defaults, whatever
// the test process ignores, as a parent that ignores neither would leave them. Throws
// std::runtime_error when fork fails; an exec failure (or a limit that cannot be set) shows as
// exit status 127.
pid_t spawn(const SpawnOptions& options);

// Waits for the child; nullopt if it has not ended by the deadline. The status is the exit
// code, or 128 + the signal number for a child killed by a signal.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// Sends SIGTERM, waits up to `grace`, then SIGKILL. Returns the status as wait_for_exit does.
int stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace ostrel::test
