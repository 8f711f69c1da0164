#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

// One per test: its own dbus-daemon and ostrel-desktop (scenario format: tests/desktop/README.md),
// stopped by their process ids on destruction; the temporary directories go with them.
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

    // A live change of the scene (same format as the scenario's changes); returns once applied.
    void apply(const nlohmann::json& change);

    // Runs ostrel with DBUS_SESSION_BUS_ADDRESS set to this bus, cwd work_dir().
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {},
                  const std::string& stdin_text = "") const;

  private:
    std::unique_ptr<TempDir> root_;
    std::filesystem::path work_dir_;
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
