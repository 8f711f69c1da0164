#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The scene's motion never slows down by more than this, however slow KDE's animations are set.
inline constexpr double MAX_MOTION_FACTOR = 3.0;

// KDE's global animation speed factor, as kreadconfig6 reports it; failures as CommandError.
double read_animation_factor();

// The factor in kreadconfig6's standard output: UTF-8, a number once white space is trimmed,
// finite and not below zero.
double parse_animation_factor(std::string_view output);

// A decimal number in the standard library's grammar: optional sign, digits with an optional
// point (either side may be empty, not both), optional exponent, or inf, infinity, nan in any
// case. The text must be exactly that.
double parse_float(std::string_view text);

// What is wrong with text as UTF-8, worded as the standard library words it, or nothing.
std::optional<std::string> utf8_error(std::string_view text);

// text without the Unicode white space at either end; text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The factor as the scene gets it: at most MAX_MOTION_FACTOR, in the shortest plain decimal
// that reads back as the same value ("1", "0.5", "-0", "0.0000001").
std::string motion_factor_text(double factor);

}  // namespace ostrel
