// Path cleaning on arbitrary paths: the result is canonical (a leading "/", no empty, "." or ".."
// segment), cleaning it again changes nothing, a trailing slash survives, and a path that is
// already clean is left alone. The escaping used for redirects keeps the path's own escapes.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/types.hpp"

namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Canonical: "/" alone, or "/" followed by non-empty segments that are not "." or "..", with at
// most one slash at the end.
bool isCanonical(std::string_view p) {
  if (p == "/") return true;
  if (!p.starts_with('/')) return false;
  std::string_view body = p.substr(1);
  if (body.ends_with('/')) body.remove_suffix(1);
  for (auto seg : segments(body)) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = monitor::cleanPath(path);

  FUZZ_CHECK(clean.starts_with('/'), clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos, clean);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."), clean);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), clean);
  FUZZ_CHECK(isCanonical(clean), clean);
  FUZZ_CHECK(monitor::cleanPath(clean) == clean, clean);
  // A trailing slash names a directory and is kept; nothing else gains one, except the root.
  FUZZ_CHECK(clean.ends_with('/') == (clean == "/" || path.ends_with('/')), clean);
  if (isCanonical(path)) FUZZ_CHECK(clean == path, clean);
  // Cleaning never invents bytes: every segment of the result is a segment of the input.
  const auto in = segments(path);
  for (auto seg : segments(std::string_view(clean).substr(1))) {
    if (seg.empty()) continue;
    bool found = false;
    for (auto s : in) found = found || s == seg;
    FUZZ_CHECK(found, seg);
  }

  // Redirect targets: the escaped form holds only URL-safe bytes, escaping it again changes
  // nothing, and it decodes to what the (escaped) clean path decodes to.
  const std::string escaped = monitor::escapePath(clean);
  for (unsigned char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#', escaped);
  FUZZ_CHECK(monitor::escapePath(escaped) == escaped, escaped);
  if (const auto decoded = monitor::unescape(clean, false)) {
    const auto back = monitor::unescape(escaped, false);
    FUZZ_CHECK(back && *back == *decoded, escaped);
  }
  // The path the server works on is a valid escaped path that a second pass leaves alone.
  const std::string server = monitor::serverPath(path);
  if (monitor::unescape(path, false)) {
    FUZZ_CHECK(monitor::unescape(server, false).has_value(), server);
    FUZZ_CHECK(monitor::serverPath(server) == server, server);
  }
  return 0;
}
