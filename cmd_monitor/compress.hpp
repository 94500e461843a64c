#pragma once
// Reply compression: JSON replies large enough to be worth it go out gzip-encoded to clients that
// accept gzip.

#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// Replies smaller than this go out as they are.
inline constexpr size_t kCompressMinBytes = 8 * 1024;

// Whether an Accept-Encoding header value accepts gzip ("gzip" or "*", with a q-value above 0).
bool acceptsGzip(std::string_view acceptEncoding);

// The gzip form of `data` (fast compression level), or nothing if compression failed.
std::optional<std::string> gzip(std::string_view data);

}  // namespace monitor
