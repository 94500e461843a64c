/*
 * Implements what handlers and the server share: header and query lookup, reply writers, the
 * piecewise body, and the parsing and escaping of URLs. A request target goes through splitTarget,
 * which validates it but leaves the path escaped; serverPath and cleanPath then give the form to
 * route on. Decoding rests on unescape and encoding on percentEncode, so the rules for a bad
 * escape and for upper-case hex live in one place. Parsers report bad input as an empty optional,
 * except parseQuery, which drops the bad pair and goes on. The functions share no mutable state.
 */
#include "http/types.hpp"

#include <ostream>

#include <algorithm>
#include <cctype>

namespace monitor {

RequestContext::Clock::time_point requestStart(const Request& r) {
  return r.arrived == RequestContext::Clock::time_point{} ? RequestContext::Clock::now()
                                                          : r.arrived;
}

RequestContext requestContext(const Request& r) {
  // The time already spent waiting counts: a request that arrived 2 seconds ago has 2 seconds less
  // than kRequestTimeout left.
  return RequestContext(requestStart(r) + kRequestTimeout, r.clientGone);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char beyond ASCII can
           // be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::query(std::string_view key) const {
  // Scans lazily: most requests ask for one key of a short query.
  for (auto& [k, v] : parseQuery(rawQuery)) {
    // The first match wins: "a=1&a=2" gives "1". A key sent with an empty value gives the same ""
    // as an absent one.
    if (k == key) return v;
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string_view value) {
  // Removes all headers of that name, so one remains, now last in the list. The old text is freed
  // before `value` is copied, so `value` must not point into a header being replaced.
  removeHeader(name);
  headers.emplace_back(name, value);
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

void setSafetyHeaders(Response& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
}

void writeError(Response& w, int status, std::string_view message) {
  // A length set earlier would describe the body that is replaced below.
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(message) + '\n';
}

void writeFailure(Response& w, const Error& e) {
  switch (e.kind) {
    case ErrorKind::InvalidInput:
      return writeError(w, 400, e.message);
    case ErrorKind::Conflict:
      return writeError(w, 409, e.message);
    case ErrorKind::Unavailable:
      writeError(w, 503, e.message);
      // At least 1 second: a retryAfter of 0 would invite the client to retry at once.
      w.setHeader("Retry-After", std::to_string(std::max<int64_t>(e.retryAfter.count(), 1)));
      return;
    case ErrorKind::Deadline:
    case ErrorKind::Internal:
      break;
  }
  writeError(w, 500, e.message);
}

void writeLine(Response& w, std::string_view text) {
  w.status = 200;
  w.body = std::string(text) + '\n';
}

Body::Body(std::string text) {
  pieces_.push_back(std::move(text));
}

Body& Body::operator=(std::string text) {
  pieces_.clear();
  pieces_.push_back(std::move(text));
  return *this;
}

Body& Body::operator=(std::vector<std::string> pieces) {
  pieces_ = std::move(pieces);
  return *this;
}

size_t Body::size() const {
  size_t n = 0;
  for (const auto& piece : pieces_) n += piece.size();
  return n;
}

std::string Body::text() const {
  std::string out;
  out.reserve(size());
  for (const auto& piece : pieces_) out += piece;
  return out;
}

std::string Body::take() {
  // A single piece is moved out without copying its text; no pieces at all fall through and give
  // "".
  if (pieces_.size() == 1) return std::move(takePieces().front());
  std::string out;
  out.reserve(size());
  for (auto& piece : pieces_) {
    out += piece;
    // Swapping with a temporary gives the piece's memory back now; clear() would keep its capacity
    // until the loop is done.
    std::string().swap(piece);
  }
  pieces_.clear();
  return out;
}

bool operator==(const Body& body, std::string_view text) {
  // With equal sizes settled first, matching the pieces one after another uses up `text` exactly.
  // The pieces "ab" and "c" equal "abc" without being joined.
  if (body.size() != text.size()) return false;
  for (const auto& piece : body.pieces()) {
    if (!text.starts_with(std::string_view(piece))) return false;
    text.remove_prefix(piece.size());
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const Body& body) {
  for (const auto& piece : body.pieces()) out << piece;
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before it decodes, so an escaped "%26" or "%3D" is data and no separator. "a=1&&b;c=2&d"
// gives a = "1" and d = "": the empty pair and the one with ";" are skipped, and a key without "="
// gets an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  // Runs once more when i equals the size, which yields an empty last segment that is skipped.
  // "/a/./b//../c/" keeps a and b, drops b at "..", adds c and ends as "/a/c/".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // ".." at the root has nothing to remove and is dropped: "/../x" gives "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // Needed for a path such as "/..", which leaves no segments and has no trailing slash to add.
  if (out.empty()) return "/";
  // A trailing slash is kept: it names a directory, a different resource.
  if (path.back() == '/') out += '/';
  return out;
}

std::string percentEncode(std::string_view text, std::string_view kept, bool lowerHex) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The test for ASCII comes first, as std::isalnum depends on the locale and might accept
    // higher bytes. Byte 0xE9 becomes "%E9": 14 is "E", 9 is "9".
    if (u < 0x80 && (std::isalnum(u) || kept.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      out += {'%', hex[u >> 4], hex[u & 15]};
    }
  }
  return out;
}

namespace {

// Escapes as a URL path is escaped; "%" stays as it is when it starts an escape already.
std::string escapeUrlPath(std::string_view path, bool keepPercent) {
  // For decoded text keepPercent must be false: there "%" is data and becomes "%25".
  return percentEncode(path, keepPercent ? "-_.~$&+,/:;=@%" : "-_.~$&+,/:;=@");
}

}  // namespace

std::string escapePath(std::string_view path) {
  return escapeUrlPath(path, true);
}

std::string serverPath(std::string_view sent) {
  static constexpr std::string_view allowed = "-_.~$&+,/:;=@!'()*[]%";
  const bool asSent = std::all_of(sent.begin(), sent.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
  });
  // One byte outside the set changes how the whole path is treated: "/a%2Fb" stays as sent, but
  // "/a b%2Fc" is decoded to "/a b/c" and escaped to "/a%20b/c".
  if (asSent) return std::string(sent);
  auto decoded = unescape(sent, false);
  return decoded ? escapeUrlPath(*decoded, false) : std::string(sent);
}

namespace {

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isAsciiDigit);
}

// A host name or address may hold letters, digits, "-._~", the sub-delimiters and a few more that
// browsers leave alone, bytes beyond ASCII, and %XX escapes of such bytes only.
bool validHostBytes(std::string_view host) {
  static constexpr std::string_view allowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= host.size() || hexValue(host[i + 1]) < 0 || hexValue(host[i + 2]) < 0)
        return false;
      // A first digit below 8 means an ASCII byte, which must stand unescaped: "%41" is refused,
      // "%C3" passes. "%25" is the one exception.
      if (hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (u < 0x80 && !std::isalnum(u) && allowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view userinfo) {
  // "%" passes here whatever follows it; splitTarget checks the escapes with unescape. "@" may
  // occur because the caller splits at the last one.
  static constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || allowed.find(c) != std::string_view::npos;
  });
}

// host[:port] of an absolute URL's authority, as the standard URL parser accepts it.
bool validHostPort(std::string_view scheme, std::string_view host) {
  const auto open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return false;
  if (open == 0) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    // Only an IPv6 address (with an optional %25 zone) may stand in brackets.
    std::string_view address = host.substr(1, close - 1);
    address = address.substr(0, address.find("%25"));
    return address.find(':') != std::string_view::npos &&
           std::all_of(address.begin(), address.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    // For http and https a second colon is an error: "a:b:80" fails. With other schemes the port
    // starts at the last colon.
    if (host.rfind(':') != colon && (scheme == "http" || scheme == "https")) return false;
    if (!validOptionalPort(host.substr(host.rfind(':')))) return false;
  }
  return validHostBytes(host);
}

}  // namespace

std::optional<RequestTarget> splitTarget(std::string_view target) {
  // Control bytes are refused anywhere in the target, the query included, before it is taken
  // apart.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return std::nullopt;
  }
  // An optional scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string scheme;
  std::string_view rest = target;
  if (isAsciiAlpha(target.front())) {
    size_t i = 1;
    while (i < target.size() && (isAsciiAlpha(target[i]) || isAsciiDigit(target[i]) ||
                                 target[i] == '+' || target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    // Without the colon the letters were no scheme: "foo/bar" keeps `rest` whole and is refused
    // below for lacking a leading "/".
    if (i < target.size() && target[i] == ':') {
      for (char c : target.substr(0, i))
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      rest = target.substr(i + 1);
    }
  }
  RequestTarget out;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "scheme:opaque" names no path; a target without a scheme must begin with "/".
    if (scheme.empty()) return std::nullopt;
    return out;
  }
  // Only after a scheme does "//" introduce a host; "//a/b" on its own is a path.
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user info, so an earlier one belongs to it.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos &&
        (!validUserinfo(authority.substr(0, at)) || !unescape(authority.substr(0, at), false))) {
      return std::nullopt;
    }
    if (!validHostPort(scheme,
                       at == std::string_view::npos ? authority : authority.substr(at + 1))) {
      return std::nullopt;
    }
  }
  // Decoded only to check the escapes; the path is returned still escaped, so that "%2F" can be
  // told from "/" later.
  if (!unescape(rest, false)) return std::nullopt;
  out.path = rest;
  return out;
}

}  // namespace monitor
