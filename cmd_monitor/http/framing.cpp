#include "http/framing.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace monitor {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Go trims its values of ASCII space, which takes in CR and LF as well.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// One field as the header gives it: its name, its value with continuation lines joined by a
// blank (as Go joins them), and the bytes of its lines.
struct Field {
  std::string_view name;
  std::string value;
  size_t begin = 0;
  size_t end = 0;
  bool folded = false;  // continued on a line of its own
};

// strconv.ParseUint(s, 10, 63) succeeding.
bool validContentLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n <= static_cast<uint64_t>(INT64_MAX);
}

// The bytes of golang.org/x/net/http/httpguts' validHostByte table.
bool hostByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!$%&()*+,-.:;=[]'_~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

size_t headerLength(std::string_view bytes, size_t scanned) {
  // The empty line: "\n" right after the line end of the line before, with or without its CR.
  // A line end just before `scanned` may be completed only by the bytes after it.
  for (size_t nl = bytes.find('\n', scanned > 2 ? scanned - 2 : 0); nl != std::string_view::npos;
       nl = bytes.find('\n', nl + 1)) {
    const size_t next = nl + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

std::string withoutDropped(std::string_view bytes, const FramingVerdict& verdict) {
  std::string kept;
  kept.reserve(bytes.size());
  size_t at = 0;
  for (const auto& [begin, end] : verdict.drop) {
    kept.append(bytes.substr(at, begin - at));
    at = end;
  }
  kept.append(bytes.substr(at));
  return kept;
}

bool hostHeaderValid(std::string_view value) {
  for (char c : value) {
    if (!hostByte(static_cast<unsigned char>(c))) return false;
  }
  // Beyond Go: a port is digits ("host:abc" names no port), and only a bracketed IPv6 literal
  // holds colons of its own.
  std::string_view rest = value;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return true;
    rest.remove_prefix(colon);
  }
  if (rest.empty()) return true;
  rest.remove_prefix(1);  // the colon
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

FramingVerdict judgeFraming(std::string_view header) {
  FramingVerdict verdict;
  // The request line.
  size_t pos = header.find('\n');
  if (pos == std::string_view::npos) return verdict;  // no header: the parser's to refuse
  std::string_view requestLine = header.substr(0, pos);
  if (requestLine.ends_with('\r')) requestLine.remove_suffix(1);
  const std::string_view method = requestLine.substr(0, requestLine.find(' '));
  const size_t lastBlank = requestLine.rfind(' ');
  const std::string_view proto =
      lastBlank == std::string_view::npos ? std::string_view() : requestLine.substr(lastBlank + 1);
  int major = 1;
  int minor = 1;
  if (proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.') {
    major = proto[5] - '0';
    minor = proto[7] - '0';
  }
  const bool atLeast11 = major > 1 || (major == 1 && minor >= 1);

  // The field lines, up to the empty line.
  std::vector<Field> fields;
  for (size_t begin = pos + 1; begin < header.size();) {
    size_t nl = header.find('\n', begin);
    const size_t end = nl == std::string_view::npos ? header.size() : nl + 1;
    std::string_view line = header.substr(begin, end - begin);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (isBlank(line.front())) {
      if (!fields.empty()) {
        fields.back().value += ' ';
        fields.back().value += trimBlanks(line);
        fields.back().end = end;
        fields.back().folded = true;
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      fields.push_back(Field{line.substr(0, colon), std::string(trimBlanks(line.substr(colon + 1))),
                             begin, end});
    }
    begin = end;
  }

  std::vector<const Field*> hosts;
  std::vector<const Field*> codings;
  std::vector<const Field*> lengths;
  for (const auto& f : fields) {
    if (equalsFolded(f.name, "Host")) hosts.push_back(&f);
    if (equalsFolded(f.name, "Transfer-Encoding")) codings.push_back(&f);
    if (equalsFolded(f.name, "Content-Length")) lengths.push_back(&f);
  }
  auto dropAll = [&](const std::vector<const Field*>& list) {
    for (const Field* f : list) verdict.drop.emplace_back(f->begin, f->end);
  };
  auto refuse = [&](int status, std::string_view message) {
    verdict.status = status;
    verdict.message = message;
    verdict.drop.clear();
    dropAll(codings);
    dropAll(lengths);
    std::sort(verdict.drop.begin(), verdict.drop.end());
    return verdict;
  };

  if (hosts.size() > 1) return refuse(400, "400 Bad Request");
  // Beyond Go: a framing field folded over lines is one the parser would read otherwise.
  for (const auto* list : {&codings, &lengths, &hosts}) {
    for (const Field* f : *list) {
      if (f->folded) return refuse(400, "400 Bad Request");
    }
  }
  bool chunked = false;
  if (!codings.empty()) {
    if (!atLeast11) {
      dropAll(codings);
    } else if (codings.size() != 1 || !equalsFolded(codings.front()->value, "chunked")) {
      return refuse(501, "Unsupported transfer encoding");
    } else {
      chunked = true;
    }
  }
  if (!lengths.empty()) {
    const std::string_view first = trimSpace(lengths.front()->value);
    for (const Field* f : lengths) {
      if (trimSpace(f->value) != first) return refuse(400, "400 Bad Request");
    }
    if (!validContentLength(first)) return refuse(400, "400 Bad Request");
    for (size_t i = chunked ? 0 : 1; i < lengths.size(); ++i)
      verdict.drop.emplace_back(lengths[i]->begin, lengths[i]->end);
  }
  if (major != 1)
    return refuse(505, "505 HTTP Version Not Supported: unsupported protocol version");
  if (atLeast11 && hosts.empty() && method != "CONNECT")
    return refuse(400, "400 Bad Request: missing required Host header");
  if (hosts.size() == 1 && !hostHeaderValid(hosts.front()->value))
    return refuse(400, "400 Bad Request: malformed Host header");
  std::sort(verdict.drop.begin(), verdict.drop.end());
  return verdict;
}

}  // namespace monitor
