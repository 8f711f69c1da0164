/*
 * Declares is_valid_utf8, which run_kwin_script's loader applies to script paths.
 */
#pragma once

#include <string_view>

namespace ostrel {

bool is_valid_utf8(std::string_view text);

}  // namespace ostrel
