/*
 * Tests how the KDE animation duration factor is read. A parameter table runs kreadconfig6's
 * printed text through parse_animation_factor and motion_factor_text and compares the result with
 * the formatted factor or the exact error text. The KReadConfig fixture puts a shell script named
 * kreadconfig6 first on PATH to test how read_animation_factor runs the program, which arguments
 * it passes, which signal dispositions the program starts with, and how a failed run is reported.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "feedback/animation_factor.hpp"
#include "main/command_error.hpp"
#include "support/command_failure.hpp"

namespace ostrel {
namespace {

using test::failure_of;

struct FactorCase {
    const char* name;
    std::string output;  // what kreadconfig6 printed
    // Either the text motion_factor_text produces or the what() of the CommandError thrown.
    std::string result;  // the scene's factor, or the failure
};

class AnimationFactorTest : public testing::TestWithParam<FactorCase> {};

TEST_P(AnimationFactorTest, GivesTheScenesFactorOrFails) {
    const FactorCase& c = GetParam();
    std::string result;
    try {
        // Parsing and formatting share one try, so every case compares one string whichever way it
        // ends.
        result = motion_factor_text(parse_animation_factor(c.output));
    } catch (const CommandError& error) {
        result = error.what();
    }
    EXPECT_EQ(result, c.result);
}

// The shared message for text that parses as a number but is no usable factor: negative, NaN,
// infinite or overflowing.
constexpr const char* INVALID = "Invalid KDE animation preference";

// Values above 3 are clamped to 3, while "-0" is accepted and printed as "-0" although every other
// negative is refused. 1e-400 underflows to 0 and is accepted; 1e400 overflows and is refused.
// Output uses the shortest form without an exponent, e.g. 12.5E-1 gives 1.25 and 1e-7 gives
// 0.0000001. Surrounding white space is trimmed, but only one decimal literal is allowed, so "1 2"
// and "0x1" are refused. Bad UTF-8 is reported before any number is parsed, with a byte count and
// the index where the sequence starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnimationFactorTest,
    testing::Values(
        FactorCase{"One", "1\n", "1"}, FactorCase{"Zero", "0", "0"},
        FactorCase{"NegativeZero", "-0", "-0"}, FactorCase{"Half", "0.5", "0.5"},
        FactorCase{"ClampedToThree", "5", "3"}, FactorCase{"ExactlyThree", "3.0", "3"},
        FactorCase{"JustAboveThree", "3.0000001", "3"}, FactorCase{"Tiny", "1e-7", "0.0000001"},
        FactorCase{"PlusSign", "+2", "2"}, FactorCase{"TrailingPoint", "2.", "2"},
        FactorCase{"LeadingPoint", ".25", "0.25"}, FactorCase{"Exponent", "12.5E-1", "1.25"},
        FactorCase{"SignedExponent", "2e+0", "2"}, FactorCase{"ShortestRoundTrip", "0.1", "0.1"},
        FactorCase{"Underflow", "1e-400", "0"},
        FactorCase{"UnicodeWhiteSpace",
                   " \t\xC2\xA0\xE3\x80\x80"
                   "1.5\r\n\xE2\x80\xA8",
                   "1.5"},
        FactorCase{"NegativeHalf", "-0.5", INVALID},
        FactorCase{"NegativeSubnormal", "-5e-324", INVALID}, FactorCase{"NaN", "nan", INVALID},
        FactorCase{"SignedNaNAnyCase", "-NaN", INVALID}, FactorCase{"Inf", "inf", INVALID},
        FactorCase{"InfinityAnyCase", "InFiNiTy", INVALID},
        FactorCase{"NegativeInf", "-inf", INVALID}, FactorCase{"Overflow", "1e400", INVALID},
        FactorCase{"Empty", "", "cannot parse float from empty string"},
        FactorCase{"OnlyWhiteSpace", " \n", "cannot parse float from empty string"},
        FactorCase{"Word", "abc", "invalid float literal"},
        FactorCase{"SignAlone", "-", "invalid float literal"},
        FactorCase{"PointAlone", ".", "invalid float literal"},
        FactorCase{"ExponentWithoutDigits", "1e", "invalid float literal"},
        FactorCase{"ExponentSignWithoutDigits", "1e+", "invalid float literal"},
        FactorCase{"Hexadecimal", "0x1", "invalid float literal"},
        FactorCase{"TwoNumbers", "1 2", "invalid float literal"},
        FactorCase{"DoubleSign", "--1", "invalid float literal"},
        FactorCase{"InfPrefix", "infin", "invalid float literal"},
        FactorCase{"BadByte", "1\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        FactorCase{"BadSecondOfThree", "\xE0\x80\x80",
                   "invalid utf-8 sequence of 1 bytes from index 0"},
        FactorCase{"BadThirdOfThree", "a\xE2\x82x",
                   "invalid utf-8 sequence of 2 bytes from index 1"},
        FactorCase{"BadFourthOfFour", "\xF0\x90\x80x",
                   "invalid utf-8 sequence of 3 bytes from index 0"},
        FactorCase{"Surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FactorCase{"CutShort", "1\xE2\x82", "incomplete utf-8 byte sequence from index 1"}),
    [](const testing::TestParamInfo<FactorCase>& info) { return info.param.name; });

// Runs read_animation_factor with a kreadconfig6 of our own first on the search path.
class KReadConfig : public testing::Test {
  protected:
    void SetUp() override {
        // The pid in the name keeps test processes running at the same time out of each other's
        // directories.
        directory_ = std::filesystem::temp_directory_path() /
                     ("ostrel-kreadconfig-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", (directory_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        // PATH is restored before the directory is removed.
        std::filesystem::remove_all(directory_);
    }

    void install(const std::string& body) {
        const auto program = directory_ / "kreadconfig6";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // permissions change and before anything runs the script.
        std::ofstream(program) << "#!/bin/sh\n" << body;
        // owner_all replaces the mode with read, write and execute for the owner only, which is
        // enough to exec it.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    std::filesystem::path directory_;
    std::string saved_path_;
};

TEST_F(KReadConfig, PassesTheEightArgumentsAndReadsStandardOutput) {
    // Arguments joined by "|", standard input drained, and far more on standard error than a
    // pipe holds, before the answer: a reader that took the streams one by one would hang.
    install(
        "args=$(printf '%s|' \"$@\")\n"
        "cat >/dev/null\n"
        "head -c 300000 /dev/zero >&2\n"
        "if [ \"$args\" = '--file|kdeglobals|--group|KDE|--key|AnimationDurationFactor|"
        "--default|1|' ]; then echo 0.75; else echo \"$args\"; fi\n");
    // The script prints 0.75 only when the eight arguments match exactly; otherwise it prints them
    // joined, which fails to parse and shows the mismatch.
    EXPECT_EQ(read_animation_factor(), 0.75);
}

// We ignore SIGPIPE and SIGXFSZ for ourselves; kreadconfig6 must not inherit that.
TEST_F(KReadConfig, StartsWithTheSignalsWeIgnoreAtTheirDefaults) {
    // The previous handlers are kept so the end of the test can put them back for other tests.
    const auto pipe_handler = std::signal(SIGPIPE, SIG_IGN);
    const auto file_size_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The bits of SIGPIPE (13) and SIGXFSZ (25) in the kernel's mask of ignored signals.
    install(
        "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
        "if [ $(( 0x$mask & 0x1001000 )) -eq 0 ]; then echo 1; else echo \"ignored $mask\"; fi\n");
    double factor = 0;
    // The script prints 1 only when neither bit is set; otherwise it prints "ignored" and the
    // mask, which fails to parse.
    EXPECT_EQ(failure_of([&] { factor = read_animation_factor(); }), "(no failure)");
    EXPECT_EQ(factor, 1.0);
    // Restored in the reverse order of setting; EXPECT failures do not return, so this line always
    // runs.
    std::signal(SIGXFSZ, file_size_handler);
    std::signal(SIGPIPE, pipe_handler);
}

TEST_F(KReadConfig, FailsOnAnUnsuccessfulRun) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // A non-zero exit and death by a signal give the same message, even though the script printed
    // a valid 1 first; text that is not a number gives the parse error instead.
    const Case cases[] = {
        {"exit status", "echo 1\nexit 3\n", "Couldn't read KDE animation preferences"},
        {"killed", "echo 1\nkill -9 $$\n", "Couldn't read KDE animation preferences"},
        {"not a number", "echo fast\n", "invalid float literal"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same script file.
        install(c.body);
        EXPECT_EQ(failure_of([] { read_animation_factor(); }), c.message) << c.name;
    }
    // With the script removed and PATH naming only its directory, the program cannot be found and
    // the OS error text comes back; TearDown restores PATH afterwards.
    std::filesystem::remove(directory_ / "kreadconfig6");
    ::setenv("PATH", directory_.c_str(), 1);
    EXPECT_EQ(failure_of([] { read_animation_factor(); }),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel
