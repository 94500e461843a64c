#pragma once
// Where a request ends, decided from its header before the HTTP parser reads it, exactly as Go's
// net/http decides it, so that this server and any proxy built the same way agree on which bytes
// are one request's body and which are the next request:
//   - Transfer-Encoding is taken only as one field line whose value is "chunked" (in any case);
//     any other value, or more than one line, is refused with 501. On HTTP/1.0 it is ignored.
//   - Content-Length must be digits (below 2^63); several lines must agree and count as one.
//     With chunked coding, it is checked and then set aside.
//   - HTTP/1.1 needs exactly one Host (CONNECT none), of the bytes a host and port may hold.
// The checks run in Go's order (a second Host first, then the coding, the length, a missing Host,
// a malformed one). Parsing errors of the header itself stay the parser's, and come before all
// of these. Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

struct FramingVerdict {
  int status = 0;            // 0: the request goes on; else the status of its refusal
  std::string_view message;  // the refusal's text (static storage)
  // Byte ranges [begin, end) of field lines (with their line ends and continuations) that the
  // parser must not see: Content-Length under chunked coding, its duplicates, Transfer-Encoding
  // on HTTP/1.0, and on a refusal every framing line. Ascending, apart from one another.
  std::vector<std::pair<size_t, size_t>> drop;
};

// The length of the header at the start of `bytes` up to and including the empty line that ends
// it ("\r\n" or a bare "\n"), or npos while that line has not come. `scanned` bytes are known to
// hold no such end (the length of `bytes` at the last call that found none), so that a header
// that comes byte by byte is not searched again from its start each time.
size_t headerLength(std::string_view bytes, size_t scanned = 0);

// The verdict on a whole header (the request line, the field lines and the empty line).
FramingVerdict judgeFraming(std::string_view header);

// `bytes` (a header and what follows it) without the verdict's dropped ranges.
std::string withoutDropped(std::string_view bytes, const FramingVerdict& verdict);

// True when a Host value holds only the bytes Go's net/http allows in one, and its port, if any,
// is digits.
bool hostHeaderValid(std::string_view value);

}  // namespace monitor
