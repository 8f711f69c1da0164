#include "support/desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::test {

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);
constexpr auto STOP_GRACE = std::chrono::seconds(5);

std::string binary_from(const char* variable, const char* built) {
    const char* set = std::getenv(variable);
    if (set && *set) return set;
    if (built) return built;
    throw std::runtime_error(std::string(variable) + " is not set and no default was built in");
}

// Reads one line from `fd` within the deadline (the child writes it and keeps running).
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, const char* what) {
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(std::string(what) + ": no start-up line");
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error(std::string(what) + " ended before starting");
        if (c == '\n') return line;
        line += c;
    }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string bus_config(const std::filesystem::path& socket_dir) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
           socket_dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

RunResult run_process(const std::vector<std::string>& args, std::vector<std::string> env,
                      const std::filesystem::path& cwd, const std::string& stdin_text) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::vector<std::string> argv{ostrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(
        SpawnOptions{argv, std::move(env), cwd, in.read.get(), out.write.get(), err.write.get()});
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t stdin_done = 0;
    if (stdin_text.empty()) in.write.reset();
    const auto deadline = start + RUN_TIMEOUT;
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[3] = {
            {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "ostrel ran longer than " << RUN_TIMEOUT.count() << " s; killed";
            break;
        }
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (i == 0 ? out.read : err.read).reset();
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(in.write.get(), stdin_text.data() + stdin_done,
                                        stdin_text.size() - stdin_done);
            if (put > 0) stdin_done += static_cast<std::size_t>(put);
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_done == stdin_text.size()) {
                in.write.reset();
            }
        }
    }
    in.write.reset();
    result.status = wait_for_exit(pid, RUN_TIMEOUT).value_or(-1);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return result;
}

}  // namespace

std::string ostrel_binary() {
#ifdef OSTREL_SUPPORT_OSTREL_BINARY
    return binary_from("OSTREL_BINARY", OSTREL_SUPPORT_OSTREL_BINARY);
#else
    return binary_from("OSTREL_BINARY", nullptr);
#endif
}

std::string desktop_binary() {
#ifdef OSTREL_SUPPORT_DESKTOP_BINARY
    return binary_from("OSTREL_DESKTOP_BINARY", OSTREL_SUPPORT_DESKTOP_BINARY);
#else
    return binary_from("OSTREL_DESKTOP_BINARY", nullptr);
#endif
}

Desktop::Desktop(const nlohmann::json& scenario) : root_(std::make_unique<TempDir>("ostrel-e2e-")) {
    const std::filesystem::path& root = root_->path();
    work_dir_ = root / "work";
    state_dir_ = root / "state";
    log_path_ = root / "calls.jsonl";
    std::filesystem::create_directory(work_dir_);
    std::filesystem::create_directory(state_dir_);
    std::filesystem::create_directory(root / "bus");
    write_file(root / "bus.conf", bus_config(root / "bus"));
    write_file(root / "scenario.json", scenario.dump());
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;

    try {
        Pipe bus_out = make_pipe();
        // The daemon's complaints (it cannot raise its descriptor limit, ...) are noise in test
        // output; they stay in the temporary directory for a debugging session.
        UniqueFd bus_log(::open((root / "bus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        bus_pid_ = spawn(SpawnOptions{{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                       "--config-file=" + (root / "bus.conf").string()},
                                      make_environment({}, {}),
                                      root,
                                      -1,
                                      bus_out.write.get(),
                                      bus_log.get()});
        bus_out.write.reset();
        address_ = read_line(bus_out.read.get(), deadline, "dbus-daemon");

        Pipe desktop_out = make_pipe();
        desktop_pid_ =
            spawn(SpawnOptions{{desktop_binary(), "--scenario", (root / "scenario.json").string(),
                                "--log", log_path_.string(), "--state-dir", state_dir_.string()},
                               make_environment({{"DBUS_SESSION_BUS_ADDRESS", address_}}, {}),
                               state_dir_,
                               -1,
                               desktop_out.write.get(),
                               -1});
        desktop_out.write.reset();
        const std::string line = read_line(desktop_out.read.get(), deadline, "ostrel-desktop");
        if (line != "ready") throw std::runtime_error("ostrel-desktop said: " + line);
        desktop_stdout_ = std::move(desktop_out.read);
    } catch (...) {
        if (desktop_pid_ > 0) stop_child(desktop_pid_, STOP_GRACE);
        if (bus_pid_ > 0) stop_child(bus_pid_, STOP_GRACE);
        throw;
    }
}

Desktop::~Desktop() {
    const int desktop_status = stop_child(desktop_pid_, STOP_GRACE);
    stop_child(bus_pid_, STOP_GRACE);
    // A desktop that crashed or hung made the test's observations meaningless.
    EXPECT_EQ(desktop_status, 0) << "ostrel-desktop did not stop cleanly";
}

std::vector<nlohmann::json> Desktop::calls() const {
    std::ifstream file(log_path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::vector<nlohmann::json> entries;
    std::map<long, std::size_t> call_by_seq;
    std::size_t start = 0;
    for (std::size_t end = all.find('\n'); end != std::string::npos;
         start = end + 1, end = all.find('\n', start)) {
        nlohmann::json entry = nlohmann::json::parse(all.substr(start, end - start));
        if (entry.value("call", "") == "callDBus") {
            call_by_seq[entry.at("seq").get<long>()] = entries.size();
        } else if (entry.value("event", "") == "callDBusOutcome") {
            const auto found = call_by_seq.find(entry.at("seq").get<long>());
            if (found != call_by_seq.end()) {
                entries[found->second]["outcome"] = entry.at("outcome");
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> Desktop::calls(std::string_view name) const {
    std::vector<nlohmann::json> matching;
    for (nlohmann::json& entry : calls()) {
        if (entry.value("call", "") == name) matching.push_back(std::move(entry));
    }
    return matching;
}

void Desktop::apply(const nlohmann::json& change) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*connection, "org.ostrel.Desktop", "/org/ostrel/Control");
    control->callMethod("Apply").onInterface("org.ostrel.Control").withArguments(change.dump());
}

RunResult Desktop::run(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env,
                       const std::string& stdin_text) const {
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", address_}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    return run_process(args, make_environment(env, {}), work_dir_, stdin_text);
}

RunResult run_ostrel(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdin_text) {
    return run_process(args, make_environment(env, {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}),
                       std::filesystem::current_path(), stdin_text);
}

ScopedBusAddress::ScopedBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

ScopedBusAddress::~ScopedBusAddress() {
    if (previous_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace ostrel::test
