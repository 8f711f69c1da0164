/*
 * Helpers that let tests start, watch and stop child processes and manage the descriptors,
 * directories and environment around them. make_environment builds the list that SpawnOptions::env
 * carries, and make_pipe gives ends that reach a child only when spawn dup2s them onto 0, 1 or 2.
 * spawn forks, sets up the child and execs it, and returns the pid that wait_for_exit and
 * stop_child then poll and reap. stop_child builds on wait_for_exit, escalating from SIGTERM to
 * SIGKILL.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostrel::test {

// Closes only a non-negative descriptor and leaves -1 behind, so a second reset, or the destructor
// after one, does nothing.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Pipe make_pipe() {
    int fds[2];
    // O_CLOEXEC is set atomically at creation, so an exec'd child keeps neither end; dup2 in spawn
    // clears the flag on the copy it makes onto 0, 1 or 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TempDir::TempDir(const std::string& prefix) {
    // An empty TMPDIR counts as unset: with TMPDIR="" and prefix "ostrel-" the pattern is
    // /tmp/ostrel-XXXXXX.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        (std::filesystem::path(base && *base ? base : "/tmp") / (prefix + "XXXXXX")).string();
    // mkdtemp rewrites the six X characters in the string's own buffer, so pattern holds the real
    // directory name afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left in place.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> make_environment(const std::map<std::string, std::string>& overrides,
                                          const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name is everything before the first '='; an entry with no '=' counts as a name in
        // full.
        const std::string name = text.substr(0, text.find('='));
        // Overridden names are dropped here and appended below, so each appears exactly once with
        // its new value; a name both overridden and listed in removed is still added.
        if (overrides.count(name)) continue;
        if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
        env.push_back(text);
    }
    // std::map iterates in key order, so the overrides come last, sorted by name.
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

pid_t spawn(const SpawnOptions& options) {
    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    std::vector<char*> argv;
    // The pointers point into options' strings; the child works on its own copy of that memory, so
    // they stay valid up to execve.
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    // Read before fork so the child can tell whether the parent it was forked from is still its
    // parent.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // Only the child runs past here.
    if (pid > 0) return pid;

    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the child has been reparented and would never
    // get the death signal, so it exits instead.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    // Soft and hard limit get the same value, so the child cannot raise it again.
    if (options.limits.file_size) {
        const rlimit limit{*options.limits.file_size, *options.limits.file_size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    if (options.limits.cpu) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(*options.limits.cpu, &cpus);
        if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    }
    int in = options.stdin_fd;
    // With no descriptor given, stdin becomes /dev/null, so the child never reads the test's own
    // input.
    if (in < 0) in = ::open("/dev/null", O_RDONLY);
    if (::dup2(in, 0) < 0) ::_exit(127);
    if (options.stdout_fd >= 0 && ::dup2(options.stdout_fd, 1) < 0) ::_exit(127);
    if (options.stderr_fd >= 0 && ::dup2(options.stderr_fd, 2) < 0) ::_exit(127);
    // An empty cwd leaves the child in the parent's working directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

namespace {

// A normal exit gives its code, and death by a signal gives 128 plus the signal number, e.g.
// SIGKILL (9) gives 137; any other status gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // steady_clock keeps a change of wall-clock time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The pause doubles from 200 µs and caps at 10 ms: 200, 400, 800, 1600, 3200, 6400, then 10000
    // µs.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        // EINTR is retried; any other failure, such as a pid that is not a child or was already
        // reaped, gives -1.
        if (done < 0 && errno != EINTR) return -1;
        // The deadline is checked after a poll, so even a zero timeout looks once and a child that
        // ended just in time is still reported.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

// A child that ends within grace gives its own status; otherwise SIGKILL follows, and -1 comes
// back if it is not reaped within 10 seconds.
int stop_child(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    if (auto status = wait_for_exit(pid, grace)) return *status;
    ::kill(pid, SIGKILL);
    return wait_for_exit(pid, std::chrono::seconds(10)).value_or(-1);
}

}  // namespace ostrel::test
