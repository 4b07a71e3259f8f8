// The closing line of a trace shows an error's text without the white space around it.
#pragma once

#include <string_view>

namespace travix {

// `text` (UTF-8) without the characters of the Unicode White_Space property at either end.
std::string_view strip_white_space(std::string_view text) noexcept;

}  // namespace travix
