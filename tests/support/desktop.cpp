#include "support/desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::test {

namespace {

// One deadline built from this covers both start-up lines, the daemon's address and the desktop's
// "ready", so the two together get 10 s.
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);
constexpr auto STOP_GRACE = std::chrono::seconds(5);

// An empty variable counts as unset, so OSTREL_BINARY="" falls back to the built-in path; with
// neither available it throws.
std::string binary_from(const char* variable, const char* built) {
    const char* set = std::getenv(variable);
    if (set && *set) return set;
    if (built) return built;
    throw std::runtime_error(std::string(variable) + " is not set and no default was built in");
}

// Reads one line from `fd` within the deadline (the child writes it and keeps running).
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, const char* what) {
    // Reads a byte at a time so nothing after the line feed is taken from the pipe; reading to end
    // of file would block, since the child keeps its output open.
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A poll that times out returns 0 and loops back to here, so running out of time always
        // ends in this throw.
        if (left.count() <= 0) throw std::runtime_error(std::string(what) + ": no start-up line");
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // End of file before a line feed means the child closed its output or exited during
        // start-up.
        if (got <= 0) throw std::runtime_error(std::string(what) + " ended before starting");
        if (c == '\n') return line;
        line += c;
    }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    // A file that failed to open leaves the stream failed, so the flush check also reports that
    // case.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A missing file yields an empty string, so calls() and kreadconfig_runs() return nothing before
// anything was logged.
std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Takes two hex digits per byte, e.g. "ff0a" gives the bytes 0xff and 0x0a; an odd last digit is
// dropped, and a non-hex pair makes stoi throw.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The stand-in prints kreadconfig6.out and exits with kreadconfig6.status (both beside it):
// "animationFactor" as a text is printed with a line feed after it; as an object it gives the
// output as "stdout" text or as "hex" bytes, and the exit "status".
void install_kreadconfig(const std::filesystem::path& bin, const nlohmann::json& factor) {
    std::filesystem::create_directory(bin);
    // copy_file with default options throws if the target already exists; each Desktop has its own
    // fresh bin directory.
    std::filesystem::copy_file(OSTREL_SUPPORT_KREADCONFIG_STUB, bin / "kreadconfig6");
    std::filesystem::permissions(bin / "kreadconfig6", std::filesystem::perms::owner_all);
    std::string out = "1\n";
    int status = 0;
    if (factor.is_string()) {
        out = factor.get<std::string>() + "\n";
    } else if (factor.is_object()) {
        // "hex" wins over "stdout"; for example {"hex": "ff", "status": 2} prints one byte 0xff
        // and exits with 2, and an object with neither prints nothing.
        out = factor.contains("hex") ? from_hex(factor.at("hex").get<std::string>())
                                     : factor.value("stdout", std::string());
        status = factor.value("status", 0);
    }
    write_file(bin / "kreadconfig6.out", out);
    write_file(bin / "kreadconfig6.status", std::to_string(status));
}

// A session-type bus listening on a socket in socket_dir with EXTERNAL authentication, whose
// default policy allows sending to anyone, eavesdropping and owning any name.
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
    // Each Pipe has read and write ends; the child gets stdin's read end and the write ends of
    // stdout and stderr.
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::vector<std::string> argv{ostrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(
        SpawnOptions{argv, std::move(env), cwd, in.read.get(), out.write.get(), err.write.get()});
    // The parent closes its copies of the child's ends, otherwise the output pipes would never
    // reach end of file and the loop below would run to the deadline.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t stdin_done = 0;
    // With no input the child sees end of file on stdin at once; the write end is left open only
    // while text is still to be written.
    if (stdin_text.empty()) in.write.reset();
    const auto deadline = start + RUN_TIMEOUT;
    // Runs until both stdout and stderr have reached end of file; a reset descriptor is -1, which
    // poll skips.
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[3] = {
            {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and the loop left; wait_for_exit below still reaps
        // it.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "ostrel ran longer than " << RUN_TIMEOUT.count() << " s; killed";
            break;
        }
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are handled by reading too, so a closed pipe produces the 0-byte
            // read that resets its descriptor.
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
            // Stdin closes once all text is written or on a hard write error; EAGAIN from the
            // non-blocking descriptor just waits for the next POLLOUT.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_done == stdin_text.size()) {
                in.write.reset();
            }
        }
    }
    // Closes stdin when the loop ended before all the input was written, so the child is not left
    // waiting for more.
    in.write.reset();
    // A child that has not exited within RUN_TIMEOUT is reported as status -1.
    result.status = wait_for_exit(pid, RUN_TIMEOUT).value_or(-1);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return result;
}

}  // namespace

// OSTREL_BINARY in the environment overrides the path compiled in, if any.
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
    bin_dir_ = root / "bin";
    state_dir_ = root / "state";
    log_path_ = root / "calls.jsonl";
    std::filesystem::create_directory(work_dir_);
    std::filesystem::create_directory(state_dir_);
    std::filesystem::create_directory(root / "bus");
    write_file(root / "bus.conf", bus_config(root / "bus"));
    write_file(root / "scenario.json", scenario.dump());
    install_kreadconfig(bin_dir_, scenario.value("animationFactor", nlohmann::json()));
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;

    try {
        Pipe bus_out = make_pipe();
        // The daemon's complaints (it cannot raise its descriptor limit, ...) are noise in test
        // output; they stay in the temporary directory for a debugging session.
        UniqueFd bus_log(::open((root / "bus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // --print-address=1 writes the bus address to descriptor 1, the pipe; the daemon gets no
        // stdin and its stderr goes to bus.log.
        bus_pid_ = spawn(SpawnOptions{{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                       "--config-file=" + (root / "bus.conf").string()},
                                      make_environment({}, {}),
                                      root,
                                      -1,
                                      bus_out.write.get(),
                                      bus_log.get()});
        // Closing the parent's write end lets read_line see end of file if the daemon dies before
        // printing.
        bus_out.write.reset();
        address_ = read_line(bus_out.read.get(), deadline, "dbus-daemon");

        Pipe desktop_out = make_pipe();
        // The desktop joins only the private bus and runs in state_dir_, where it keeps its raw
        // buffers.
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
        // Anything but exactly "ready" as the first line fails start-up, with the line quoted in
        // the error.
        if (line != "ready") throw std::runtime_error("ostrel-desktop said: " + line);
        // The read end stays open as long as the Desktop does, so the desktop's later writes to
        // stdout don't meet a closed pipe.
        desktop_stdout_ = std::move(desktop_out.read);
    } catch (...) {
        // A throwing constructor runs no destructor, so whichever children were started are
        // stopped here before rethrowing.
        if (desktop_pid_ > 0) stop_child(desktop_pid_, STOP_GRACE);
        if (bus_pid_ > 0) stop_child(bus_pid_, STOP_GRACE);
        throw;
    }
}

Desktop::~Desktop() {
    // The desktop stops first, while its bus is still there; the bus may already be gone after
    // kill_bus().
    const int desktop_status = stop_child(desktop_pid_, STOP_GRACE);
    if (bus_pid_ > 0) stop_child(bus_pid_, STOP_GRACE);
    // A desktop that crashed or hung made the test's observations meaningless.
    EXPECT_EQ(desktop_status, 0) << "ostrel-desktop did not stop cleanly";
}

std::vector<nlohmann::json> Desktop::calls() const {
    // The log is JSON Lines; a last line without its line feed is skipped, so a line still being
    // written is never parsed.
    const std::string all = read_whole_file(log_path_);
    std::vector<nlohmann::json> entries;
    std::map<long, std::size_t> call_by_seq;
    std::size_t start = 0;
    for (std::size_t end = all.find('\n'); end != std::string::npos;
         start = end + 1, end = all.find('\n', start)) {
        nlohmann::json entry = nlohmann::json::parse(all.substr(start, end - start));
        if (entry.contains("call") && entry.contains("seq")) {
            // A later call with the same seq replaces the earlier one in the index; a
            // callDBusOutcome with no matching call is ignored.
            call_by_seq[entry.at("seq").get<long>()] = entries.size();
        } else if (entry.value("event", "") == "callDBusOutcome") {
            const auto found = call_by_seq.find(entry.at("seq").get<long>());
            if (found != call_by_seq.end()) {
                entries[found->second]["outcome"] = entry.at("outcome");
            }
        }
        // Outcome events stay in the list too, after the call they were copied into.
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> Desktop::calls(std::string_view name) const {
    std::vector<nlohmann::json> matching;
    for (nlohmann::json& entry : calls()) {
        // Entries without "call" compare as an empty name, so they never match a real name.
        if (entry.value("call", "") == name) matching.push_back(std::move(entry));
    }
    return matching;
}

// A 1×1 opaque red PNG.
constexpr char RED_PNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82";

void Desktop::write_red_capture() const {
    std::ofstream(work_dir_ / "capture.png", std::ios::binary).write(RED_PNG, sizeof(RED_PNG) - 1);
}

void Desktop::apply(const nlohmann::json& change) {
    // A fresh connection per change; the method call waits for the reply, which is why apply
    // returns only once the change is applied.
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*connection, "org.ostrel.Desktop", "/org/ostrel/Control");
    control->callMethod("Apply").onInterface("org.ostrel.Control").withArguments(change.dump());
}

void Desktop::kill_bus() {
    // The ASSERT macros return from this function on failure, so a second call does not signal a
    // stale pid.
    ASSERT_GT(bus_pid_, 0) << "the bus is gone already";
    ::kill(bus_pid_, SIGKILL);
    ASSERT_TRUE(wait_for_exit(bus_pid_, STOP_GRACE).has_value()) << "dbus-daemon outlived SIGKILL";
    // With bus_pid_ at -1 the destructor skips the bus.
    bus_pid_ = -1;
}

std::vector<std::string> Desktop::environment(
    const std::map<std::string, std::string>& extra_env) const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"DBUS_SESSION_BUS_ADDRESS", address_},
        {"PATH", bin_dir_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    // extra_env is applied last, so it can override PATH and the bus address as well.
    for (const auto& [name, value] : extra_env) env[name] = value;
    return make_environment(env, {});
}

RunResult Desktop::run(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env,
                       const std::string& stdin_text) const {
    return run_process(args, environment(extra_env), work_dir_, stdin_text);
}

std::unique_ptr<RunningOstrel> Desktop::start(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extra_env,
                                              const ChildLimits& limits) const {
    return std::make_unique<RunningOstrel>(args, environment(extra_env), work_dir_, limits);
}

std::vector<KreadconfigRun> Desktop::kreadconfig_runs() const {
    const std::string all = read_whole_file(bin_dir_ / "kreadconfig6.calls");
    std::vector<std::string> fields;
    for (std::size_t start = 0, end = all.find('\0'); end != std::string::npos;
         start = end + 1, end = all.find('\0', start)) {
        fields.push_back(all.substr(start, end - start));
    }
    std::vector<KreadconfigRun> runs;
    for (std::size_t i = 0; i + 1 < fields.size();) {
        KreadconfigRun run{fields[i], {}};
        // A count field that is not a number makes stoul throw; a count larger than the fields
        // left takes only the fields there are.
        const std::size_t count = std::stoul(fields[i + 1]);
        i += 2;
        for (std::size_t n = 0; n < count && i < fields.size(); ++n)
            run.args.push_back(fields[i++]);
        runs.push_back(std::move(run));
    }
    return runs;
}

RunningOstrel::RunningOstrel(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::filesystem::path& cwd,
                             const ChildLimits& limits) {
    // A write to a process that has gone must fail here, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::vector<std::string> argv{ostrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    start_ = std::chrono::steady_clock::now();
    pid_ = spawn(
        SpawnOptions{argv, env, cwd, in.read.get(), out.write.get(), err.write.get(), limits});
    // Only stdin's write end is kept; the other parent-side ends close when the Pipes leave scope,
    // so the reader sees end of file once the child closes its outputs.
    stdin_ = std::move(in.write);
    // The released descriptors are owned by collect() from here on, which wraps them in UniqueFd.
    reader_ = std::thread([this, out_fd = out.read.release(), err_fd = err.read.release()] {
        collect(out_fd, err_fd);
    });
}

RunningOstrel::~RunningOstrel() {
    // A process already reaped by wait() is not signalled again; otherwise it is killed and waited
    // for up to 10 s before the reader is joined.
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(pid_, std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
}

// Runs on reader_ until both outputs end; stderr is kept as raw text, while stdout is kept raw and
// also cut into lines.
void RunningOstrel::collect(int out_fd, int err_fd) {
    UniqueFd out(out_fd);
    UniqueFd err(err_fd);
    std::string partial;
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        // No timeout: the reader waits as long as the child keeps its outputs open.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            // Every line completed by one read gets that read's time, so lines arriving together
            // share a timestamp.
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start_);
            std::lock_guard lock(mutex_);
            if (got <= 0) {
                (i == 0 ? out : err).reset();
                continue;
            }
            const std::string_view data(buffer, static_cast<std::size_t>(got));
            if (i == 1) {
                err_.append(data);
                continue;
            }
            out_.append(data);
            partial.append(data);
            // A trailing piece with no line feed stays in partial and never becomes a line, though
            // it is in out_.
            for (std::size_t end = partial.find('\n'); end != std::string::npos;
                 end = partial.find('\n')) {
                lines_.push_back(OutputLine{partial.substr(0, end), at});
                partial.erase(0, end + 1);
            }
        }
        // Wakes line() and wait() after each poll round, so a waiter re-checks its condition.
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    // ended_at_ is set together with output_ended_, under the lock, so wait() reads a time that
    // belongs to the end of the output.
    ended_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
}

void RunningOstrel::write_stdin(std::string_view text) {
    ASSERT_GE(stdin_.get(), 0) << "standard input is closed already";
    while (!text.empty()) {
        // A blocking write; with SIGPIPE ignored, a child that closed its stdin makes it fail with
        // EPIPE and the assertion below ends the call.
        const ssize_t put = ::write(stdin_.get(), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        ASSERT_GT(put, 0) << "writing to ostrel's standard input: " << std::strerror(errno);
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

void RunningOstrel::close_stdin() { stdin_.reset(); }

std::optional<OutputLine> RunningOstrel::line(std::size_t index,
                                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Waking on output_ended_ lets a missing line return early instead of waiting out the full
    // timeout.
    changed_.wait_for(lock, timeout, [&] { return lines_.size() > index || output_ended_; });
    // A copy of the line, since the reader thread may still be appending to lines_.
    if (lines_.size() > index) return lines_[index];
    return std::nullopt;
}

std::vector<OutputLine> RunningOstrel::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

RunResult RunningOstrel::wait() {
    {
        std::unique_lock lock(mutex_);
        // Output end is the signal that the process is ending; after RUN_TIMEOUT without it the
        // child is killed and the test marked failed.
        if (!changed_.wait_for(lock, RUN_TIMEOUT, [&] { return output_ended_; })) {
            ::kill(pid_, SIGKILL);
            ADD_FAILURE() << "ostrel ran longer than " << RUN_TIMEOUT.count() << " s; killed";
        }
    }
    RunResult result;
    result.status = wait_for_exit(pid_, RUN_TIMEOUT).value_or(-1);
    // Set before joining so the destructor won't signal a pid that has already been reaped.
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    // The end of the output marks the end of the process, however late the test asks.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - start_);
    result.out = out_;
    result.err = err_;
    return result;
}

RunResult run_ostrel(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdin_text) {
    // Runs in the test's current directory, with the two bus-related variables removed from the
    // environment.
    return run_process(args, make_environment(env, {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}),
                       std::filesystem::current_path(), stdin_text);
}

ScopedBusAddress::ScopedBusAddress(const std::string& address) {
    // previous_ stays empty when the variable was unset, which makes the destructor unset it
    // instead of restoring.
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
