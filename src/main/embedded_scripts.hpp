#pragma once

#include <string_view>

// The script texts of scripts/, compiled in byte for byte.
namespace ostrel::scripts {

extern const std::string_view reply_wrapper_js;
extern const std::string_view window_query_js;
extern const std::string_view activation_js;
extern const std::string_view feedback_qml;
extern const std::string_view feedbackGeometry_js;

}  // namespace ostrel::scripts
