#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::time {

using Utc = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with a "+00:00" offset (never "Z"). The seconds carry no fraction when the
// sub-second part is zero, else 3, 6 or 9 digits: the fewest that hold it exactly.
std::string format_rfc3339(Utc t);

// Any RFC 3339 date-time, with "Z" or a numeric offset; absent when the text is not one or lies
// outside the years 1679 to 2261, which the clock cannot hold.
std::optional<Utc> parse_rfc3339(std::string_view text);

// The local offset from UTC at `t`, in whole minutes east, the remainder dropped toward zero. The
// zone is read afresh on every call.
std::int32_t local_offset_minutes(Utc t);

}  // namespace kestrova::time
