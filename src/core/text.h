#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::text {

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Trims characters with the Unicode White_Space property at both ends, then keeps the first
// `max_chars` Unicode scalar values. The result is always valid UTF-8.
std::string clip(std::string_view s, std::size_t max_chars);

// `clip`, with an empty result meaning absent.
std::optional<std::string> clip_optional(std::string_view s, std::size_t max_chars);

// The first `max_chars` scalar values, without trimming.
std::string cut(std::string_view s, std::size_t max_chars);

}  // namespace kestrova::text
