#pragma once
// The request and response that handlers see. Handlers are plain functions of these: they never
// touch sockets; the server loop turns a Response into bytes on the wire.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

struct Request {
  std::string method;    // the request's method token, as sent ("GET", "POST", ...)
  std::string path;      // the decoded, already cleaned path
  std::string rawQuery;  // the query as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // Tells whether the client has gone (closed its side of the connection). May be empty in tests.
  std::function<bool()> clientGone;

  // The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query key ("+" reads as a blank, %XX escapes decoded), "" when absent.
  [[nodiscard]] std::string query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A large body may come in pieces instead (see PieceBuffer), `body` then empty: they go out in
  // order as one body with its Content-Length, joined into one string only to be compressed.
  std::vector<std::string> bodyPieces;

  // The body's length in bytes, of `body` and the pieces together.
  [[nodiscard]] size_t bodySize() const;

  // Sets a header, replacing any earlier one of that name (case-insensitive).
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The error reply: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, and the message plus one newline as body.
void writeError(Response& w, int status, std::string_view message);

// A plain-text success reply of one line: the text plus one newline, status 200. No Content-Type is
// set here; the server serves such bodies as "text/plain; charset=utf-8".
void writeLine(Response& w, std::string_view text);

using Handler = void (*)(Response&, const Request&);

// Parses a URL query into its key/value pairs in order. Pairs are split on "&"; "+" reads as a
// blank; %XX is decoded. Pairs that hold a ";" or a bad escape are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// Decodes %XX escapes (and "+" as blank when `plusIsSpace`). Returns nothing on a bad escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// The canonical form of a URL path: a leading "/", no empty, "." or ".." segments; a trailing
// slash is kept. "" gives "/".
std::string cleanPath(std::string_view path);

// Escapes a decoded path for use in a Location header.
std::string escapePath(std::string_view path);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace monitor
