/*
 * Reads KDE's global animation duration factor by running kreadconfig6 and parsing what it prints,
 * and turns a factor into the text the scene receives. run_kreadconfig spawns the tool with its
 * standard output and error on two pipes, drain reads both to their end, and waitpid reaps the
 * child before its exit status is judged. parse_animation_factor then checks the bytes with
 * utf8_error, strips white space with trim_white_space and converts with parse_float. parse_float
 * checks the literal grammar itself before handing the digits to strtod_l in the C locale.
 * trim_white_space relies on utf8_error having passed first, since decode_at assumes valid UTF-8.
 */
#include "feedback/animation_factor.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "main/command_error.hpp"
#include "main/os_error.hpp"
#include "main/unique_fd.hpp"

// The spawned tool gets this process's environment, so posix_spawnp searches this process's PATH
// for it.
extern char** environ;

namespace ostrel {
namespace {

// The argument vector for posix_spawnp: the first entry is also the program name looked up in
// PATH, and the closing nullptr ends the list as exec requires; "--default 1" asks the tool to
// print 1 when the key is not set.
constexpr std::array<const char*, 10> KREADCONFIG_ARGV = {
    "kreadconfig6", "--file", "kdeglobals", "--group", "KDE", "--key", "AnimationDurationFactor",
    "--default",    "1",      nullptr,
};

// Owns one posix_spawn_file_actions_t, so it is destroyed on every path out of run_kreadconfig's
// inner block, thrown errors included.
class SpawnActions {
  public:
    SpawnActions() {
        // The posix_spawn family returns its error number instead of setting errno, so the message
        // is built from the return value.
        if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
            throw CommandError(os_error_message(error));
        }
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec, so the child keeps only the copies dup2'd onto its standard output
// and error, which exec leaves open.
PipeEnds make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_os_error();
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Turns a nonzero error number returned by a posix_spawn call into a CommandError; zero passes.
void check_spawn_step(int error) {
    if (error != 0) {
        throw CommandError(os_error_message(error));
    }
}

// Reads both pipes to their end together, so that a child that fills one of them while we
// wait on the other cannot stall us both. Returns what came on the first.
std::string drain(UniqueFd& out, UniqueFd& err) {
    std::string output;
    std::array<pollfd, 2> fds = {{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    std::array<char, 4096> buffer;
    // Loops until both pipes have reached end of file; a finished entry gets fd -1, which poll
    // ignores and reports no events for.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // A timeout of -1 waits without limit; a signal that interrupts the wait just retries.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error();
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // revents also carries hang-ups, so a closed pipe is read here, returns 0 and is
            // retired instead of being polled again.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                throw_os_error();
            }
            // Zero bytes means the child's side is closed for good. Bytes from the second pipe are
            // read only to keep it flowing and are thrown away.
            if (count == 0) {
                fds[i].fd = -1;
            } else if (i == 0) {
                output.append(buffer.data(), static_cast<std::size_t>(count));
            }
        }
    }
    return output;
}

// kreadconfig6's standard output once it has ended with status 0.
std::string run_kreadconfig() {
    // Each pipe's write end goes to the child; the parent keeps the read ends.
    PipeEnds out = make_pipe();
    PipeEnds err = make_pipe();
    pid_t pid = -1;
    {
        SpawnActions actions;
        // Standard input comes from /dev/null, so the tool cannot read or wait on this process's
        // own standard input, which carries the commands.
        check_spawn_step(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                                            "/dev/null", O_RDONLY, 0));
        check_spawn_step(
            ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO));
        check_spawn_step(
            ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO));
        // We ignore SIGPIPE and SIGXFSZ for ourselves; the child gets the defaults back.
        posix_spawnattr_t attributes;
        check_spawn_step(::posix_spawnattr_init(&attributes));
        sigset_t default_signals;
        sigemptyset(&default_signals);
        sigaddset(&default_signals, SIGPIPE);
        sigaddset(&default_signals, SIGXFSZ);
        ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const int spawned =
            ::posix_spawnp(&pid, KREADCONFIG_ARGV[0], actions.get(), &attributes,
                           const_cast<char* const*>(KREADCONFIG_ARGV.data()), environ);
        ::posix_spawnattr_destroy(&attributes);
        // Checked only after the attributes are destroyed, so a failed spawn does not leave them
        // behind.
        check_spawn_step(spawned);
    }
    // The parent's copies of the write ends must go now: while any write end stays open, drain
    // never sees end of file and would wait on after the child has exited.
    out.write.reset();
    err.write.reset();

    std::string output;
    std::optional<std::string> read_failure;
    try {
        // A CommandError from drain is kept instead of propagating, so the wait below still runs
        // and the child does not stay behind unreaped.
        output = drain(out.read, err.read);
    } catch (const CommandError& error) {
        // Reap the child all the same, then report.
        read_failure = error.what();
    }
    int status = 0;
    // Retries on EINTR; any other failure is thrown at once.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_os_error();
        }
    }
    if (read_failure) {
        throw CommandError(*read_failure);
    }
    // A child killed by a signal, or exiting with any nonzero status, counts as a failure whatever
    // it printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw CommandError("Couldn't read KDE animation preferences");
    }
    return output;
}

// True for each code point in a fixed list of single values and ranges; for example 0x0a falls in
// the first range, so a trailing line feed counts.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point that starts at text[at] in valid UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    // The lead byte alone picks the length: 0xf0 and up starts four bytes, 0xe0 and up three, 0xc0
    // and up two, anything lower one; its low bits seed the code point.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    std::uint32_t code_point = lead;
    if (lead >= 0xf0) {
        length = 4;
        code_point = lead & 0x07;
    } else if (lead >= 0xe0) {
        length = 3;
        code_point = lead & 0x0f;
    } else if (lead >= 0xc0) {
        length = 2;
        code_point = lead & 0x1f;
    }
    // Each further byte adds its low six bits: 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9 with
    // length 2. The loop trusts the lead byte's length, so callers must pass valid UTF-8.
    for (std::size_t k = 1; k < length; ++k) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    }
    return {code_point, length};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only text is lowercased, so word must already be lowercase, as each caller's is; the sizes are
// compared first because std::equal reads word over text's whole length.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Accepts digits, an optional point with digits, and an optional exponent, in that order and with
// no sign. ".5" and "5." pass, "." fails with no digits, "1e" and "1e+" fail with an empty
// exponent.
bool is_decimal_literal(std::string_view text) {
    std::size_t at = 0;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
        ++digits;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        const std::size_t exponent_start = at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
        }
        if (at == exponent_start) {
            return false;
        }
    }
    // Anything left over, such as a second point or a trailing space, rejects the text.
    return at == text.size();
}

// The C library's conversion, pinned to the C locale's decimal point whatever the process sets.
double convert_decimal(const std::string& literal) {
    // Owns a locale_t made for the C locale, freed when the static below is destroyed at exit.
    struct CLocale {
        CLocale() : handle(::newlocale(LC_ALL_MASK, "C", nullptr)) {}
        ~CLocale() {
            if (handle != nullptr) {
                ::freelocale(handle);
            }
        }
        CLocale(const CLocale&) = delete;
        CLocale& operator=(const CLocale&) = delete;
        locale_t handle;
    };
    // Built once, on the first call; C++ makes the initialization of a function-local static
    // thread-safe.
    static const CLocale c_locale;
    // If newlocale failed, conversion falls back to plain strtod and whatever locale the process
    // has set.
    if (c_locale.handle == nullptr) {
        return std::strtod(literal.c_str(), nullptr);
    }
    // is_decimal_literal has already vetted the whole text, so the end pointer is not needed. A
    // value too large, such as "1e999", comes back as HUGE_VAL, infinity on IEEE doubles, which
    // parse_animation_factor then rejects.
    return ::strtod_l(literal.c_str(), nullptr, c_locale.handle);
}

}  // namespace

// Scans one sequence at a time and stops at the first fault. Lead bytes from 0x80 to 0xc1 and
// above 0xf4 get width 0 and fail at once as one invalid byte.
std::optional<std::string> utf8_error(std::string_view text) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto is_continuation = [](unsigned char b) { return (b & 0xc0) == 0x80; };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char first = byte(at);
        if (first < 0x80) {
            ++at;
            continue;
        }
        const std::size_t width = first >= 0xc2 && first <= 0xdf   ? 2
                                  : first >= 0xe0 && first <= 0xef ? 3
                                  : first >= 0xf0 && first <= 0xf4 ? 4
                                                                   : 0;
        // The length of the invalid sequence at `at`, or 0 when the text ends inside it.
        std::size_t invalid_length = 1;
        bool complete = true;
        std::size_t next = at + 1;
        // Checks the steps bytes after the lead, advancing next, judging the first by ok_second.
        // Running off the end is tested before each byte is judged; a bad byte records the invalid
        // prefix length, lead included. "\xe2\x41" fails at k = 0 with length 1, while "\xe2\x82"
        // at the end of text is incomplete.
        const auto follows = [&](bool ok_second, std::size_t steps) {
            for (std::size_t k = 0; k < steps; ++k, ++next) {
                if (next >= text.size()) {
                    complete = false;
                    return false;
                }
                const bool ok = k == 0 ? ok_second : is_continuation(byte(next));
                if (!ok) {
                    invalid_length = k + 1;
                    return false;
                }
            }
            return true;
        };
        bool valid = false;
        if (width != 0) {
            // For these four lead bytes the second byte must fall in a narrower range than a plain
            // continuation, which by UTF-8's rules excludes overlong forms, surrogates and code
            // points above U+10FFFF.
            const unsigned char second = next < text.size() ? byte(next) : 0;
            bool ok_second = is_continuation(second);
            if (first == 0xe0) {
                ok_second = second >= 0xa0 && second <= 0xbf;
            } else if (first == 0xed) {
                ok_second = second >= 0x80 && second <= 0x9f;
            } else if (first == 0xf0) {
                ok_second = second >= 0x90 && second <= 0xbf;
            } else if (first == 0xf4) {
                ok_second = second >= 0x80 && second <= 0x8f;
            }
            valid = follows(ok_second, width - 1);
        }
        if (valid) {
            at = next;
            continue;
        }
        // Running out of bytes is reported only when every byte seen was acceptable: "\xe0\x80" at
        // the end is invalid, not incomplete, because its second byte is out of range.
        if (!complete) {
            return "incomplete utf-8 byte sequence from index " + std::to_string(at);
        }
        return "invalid utf-8 sequence of " + std::to_string(invalid_length) +
               " bytes from index " + std::to_string(at);
    }
    return std::nullopt;
}

// Strips from the front by decoding one code point at a time.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [code_point, length] = decode_at(text, 0);
        if (!is_white_space(code_point)) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // From the back, steps left over continuation bytes to the lead byte of the last code
        // point. For "1\n" start is the last index, its code point is 0x0a, and one byte is
        // removed.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_at(text, start).first)) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

double parse_float(std::string_view text) {
    if (text.empty()) {
        throw CommandError("cannot parse float from empty string");
    }
    bool negative = false;
    std::string_view rest = text;
    // One sign is taken off before the rest is classified, so "-inf" and "-nan" work but "+-1"
    // fails, and "-" alone leaves an empty rest that is_decimal_literal rejects.
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    double magnitude = 0;
    // Names match in any case but must be the whole rest: "INF" passes, "info" does not.
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(rest, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_literal(rest)) {
        // A copy, because strtod needs a null-terminated string.
        magnitude = convert_decimal(std::string(rest));
    } else {
        throw CommandError("invalid float literal");
    }
    return negative ? -magnitude : magnitude;
}

double parse_animation_factor(std::string_view output) {
    // UTF-8 is checked before trimming, since trim_white_space decodes without checking.
    if (std::optional<std::string> error = utf8_error(output)) {
        throw CommandError(*error);
    }
    const double factor = parse_float(trim_white_space(output));
    // Negative zero compares equal to zero and passes.
    if (!std::isfinite(factor) || factor < 0) {
        throw CommandError("Invalid KDE animation preference");
    }
    return factor;
}

double read_animation_factor() { return parse_animation_factor(run_kreadconfig()); }

std::string motion_factor_text(double factor) {
    // The clamp caps only from above: 4.2 becomes 3 and is written "3", while zero and small
    // factors pass unchanged.
    const double clamped = std::min(factor, MAX_MOTION_FACTOR);
    // Room for the longest plain form of any double (the smallest subnormal).
    std::array<char, 400> buffer;
    // Fixed format with no precision writes the shortest digits that read back to the same double,
    // never in exponent notation.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), clamped,
                                      std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace ostrel
