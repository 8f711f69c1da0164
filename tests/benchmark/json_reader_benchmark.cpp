// Timings of reading an options text whose skipped member holds 128 KiB of one kind of value.
// Numbers too large for a double and lone surrogate escapes are only checked for their shape in
// a skipped value, so all three kinds must read in about the same, linear, time.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "feedback/options.hpp"

namespace ostrel {
namespace {

constexpr std::size_t SKIPPED_BYTES = 128 * 1024;

std::string options_skipping(const std::string& element) {
    std::string list = "[" + element;
    while (list.size() + element.size() + 1 < SKIPPED_BYTES) {
        list += ',';
        list += element;
    }
    list += ']';
    return R"({"note":)" + list + R"(,"bounds":[1,2,3,4],"pid":7,"flash":true,"animate":false})";
}

void read_options(benchmark::State& state, const std::string& element) {
    const std::string text = options_skipping(element);
    for (auto _ : state) {
        const Options options = parse_options(text);
        if (options.pid != 7) {
            throw std::logic_error("options misread");
        }
        benchmark::DoNotOptimize(options);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(read_options, OutOfRangeNumbers, std::string("1e400"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_options, LoneSurrogates, std::string(R"("\ud800")"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_options, Zeros, std::string("0"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
