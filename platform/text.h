// Text helpers used on both sides of the helper channel: white-space trimming
// and the one UTF-8 check of the code base (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::platform {

// Without leading and trailing blanks, tabs, line breaks, vertical tabs and form feeds.
std::string_view trimmed(std::string_view text);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[at], or 0 if none does.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

bool isValidUtf8(std::string_view text);

// Every byte that starts no well-formed sequence replaced with U+FFFD.
std::string repairedUtf8(std::string_view text);

}  // namespace tavro::platform
