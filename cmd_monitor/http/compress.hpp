#pragma once
// Reply compression: JSON replies large enough to be worth it go out zstd-encoded to clients that
// accept zstd, else gzip-encoded to clients that accept gzip.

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

// Whether an Accept-Encoding header value names zstd with a q-value above 0 ("*" does not count:
// such a client gets gzip, as it always did).
bool acceptsZstd(std::string_view acceptEncoding);

// The zstd form of `data` (level 1: about half gzip's time here, at a quarter of its size), or
// nothing if compression failed or the program was built without libzstd.
std::optional<std::string> zstd(std::string_view data);

}  // namespace monitor
