#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

// End-to-end test support: a private bus with the simulated desktop on it, and runs of ostrel
// against it. Binaries: the environment variables OSTREL_BINARY and OSTREL_DESKTOP_BINARY when
// set, else the paths of the targets this library was built with.
namespace ostrel::test {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit code, or 128 + signal number
    std::chrono::milliseconds elapsed{0};
};

std::string ostrel_binary();
std::string desktop_binary();

// One line of a running ostrel's standard output, without its line feed, and when it came,
// counted from the start of the process.
struct OutputLine {
    std::string text;
    std::chrono::milliseconds at{0};
};

// An ostrel process that a test talks to while it runs (Desktop::start): its standard input
// stays open until close_stdin() or wait(), and its output is collected as it comes.
class RunningOstrel {
  public:
    RunningOstrel(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& cwd, const ChildLimits& limits = {});
    // Kills a process that was not waited for.
    ~RunningOstrel();
    RunningOstrel(const RunningOstrel&) = delete;
    RunningOstrel& operator=(const RunningOstrel&) = delete;

    pid_t pid() const { return pid_; }
    // Writes all of `text`; a process that stopped reading makes it fail the test, not hang.
    void write_stdin(std::string_view text);
    void close_stdin();
    // The line of standard output at `index` (0-based) once it has come, or nullopt when it has
    // not within `timeout` (or the output ended first).
    std::optional<OutputLine> line(std::size_t index, std::chrono::milliseconds timeout);
    // Every standard-output line so far.
    std::vector<OutputLine> lines();
    // Waits for the end of the process (killing it after 60 s); standard input is left as is.
    RunResult wait();

  private:
    void collect(int out_fd, int err_fd);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_;
    UniqueFd stdin_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::vector<OutputLine> lines_;
    bool output_ended_ = false;
    std::chrono::steady_clock::time_point ended_at_;
    bool waited_ = false;
};

// One run of the kreadconfig6 stand-in: where its standard input pointed, and its arguments.
struct KreadconfigRun {
    std::string stdin_target;
    std::vector<std::string> args;
};

// One per test: its own dbus-daemon and ostrel-desktop (scenario format: tests/desktop/README.md),
// stopped by their process ids on destruction; the temporary directories go with them. Runs of
// ostrel find the kreadconfig6 stand-in first on PATH, answering the scenario's
// "animationFactor".
class Desktop {
  public:
    explicit Desktop(const nlohmann::json& scenario);
    // Lets a test write Desktop desktop({{"active", "w1"}}) without the braces being ambiguous.
    explicit Desktop(nlohmann::json::initializer_list_t scenario)
        : Desktop(nlohmann::json(scenario)) {}
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& bus_address() const { return address_; }
    // Fresh, empty directory meant as ostrel's working directory; also the cwd of run().
    const std::filesystem::path& work_dir() const { return work_dir_; }
    // Where the desktop keeps the raw pixel buffers it wrote (named in the log's "raw" member).
    const std::filesystem::path& state_dir() const { return state_dir_; }

    // The call log so far, in order. A callDBus entry carries the "outcome" of its call once
    // the desktop has it (taken from the log's later callDBusOutcome event).
    std::vector<nlohmann::json> calls() const;
    // Only the entries whose "call" is `name`.
    std::vector<nlohmann::json> calls(std::string_view name) const;

    // Leaves a 1×1 opaque red capture.png in work_dir(): the earlier capture that the overlay
    // shows, so its copy draws as pure red.
    void write_red_capture() const;

    // A live change of the scene (same format as the scenario's changes); returns once applied.
    void apply(const nlohmann::json& change);

    // Kills the private dbus-daemon, as when the session bus goes away under its clients;
    // returns once it has ended. The desktop goes on without a bus.
    void kill_bus();

    // Runs ostrel with DBUS_SESSION_BUS_ADDRESS set to this bus, cwd work_dir(), and the
    // stand-in directory first on PATH (unless extra_env sets PATH itself).
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {},
                  const std::string& stdin_text = "") const;
    // The same, but returns at once with the process running and its standard input open,
    // under `limits`.
    std::unique_ptr<RunningOstrel> start(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& extra_env = {},
                                         const ChildLimits& limits = {}) const;

    // Where the kreadconfig6 stand-in lives.
    const std::filesystem::path& bin_dir() const { return bin_dir_; }
    // Its runs so far, in order.
    std::vector<KreadconfigRun> kreadconfig_runs() const;

  private:
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra_env) const;

    std::unique_ptr<TempDir> root_;
    std::filesystem::path work_dir_;
    std::filesystem::path bin_dir_;
    std::filesystem::path state_dir_;
    std::filesystem::path log_path_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t desktop_pid_ = -1;
    UniqueFd desktop_stdout_;
};

// Runs ostrel without a desktop. The environment is the test's own, minus
// DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (so no real session bus is reached by accident),
// plus `env`.
RunResult run_ostrel(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     const std::string& stdin_text = "");

// Sets DBUS_SESSION_BUS_ADDRESS for in-process clients of a desktop's bus; restores the previous
// value (or its absence) on destruction.
class ScopedBusAddress {
  public:
    explicit ScopedBusAddress(const std::string& address);
    ~ScopedBusAddress();
    ScopedBusAddress(const ScopedBusAddress&) = delete;
    ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace ostrel::test
