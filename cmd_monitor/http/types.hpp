#pragma once
// The request and response that handlers see. Handlers are plain functions of these: they never
// touch sockets; the server loop turns a Response into bytes on the wire.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/request_context.hpp"

namespace monitor {

class EventStream;  // http/event_stream.hpp

struct Request {
  std::string method;    // the request's method token, as sent ("GET", "POST", ...)
  std::string path;      // the decoded path (its escaped form, as sent, is already clean)
  std::string rawQuery;  // the query as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // Tells whether the client has gone (reset the connection). May be empty in tests.
  std::function<bool()> clientGone;
  // When the request had been read: its deadlines run from here, so that time spent waiting for
  // a handler thread counts. Unset (the clock's epoch) in tests, where handlers start at once.
  std::chrono::steady_clock::time_point arrived{};
  // The client's IP address as the socket gives it ("127.0.0.1", "::ffff:10.0.0.1"); empty in
  // tests that make requests by hand.
  std::string clientAddress;
  // Who signed in and in which role ("viewer" or "operator"), set by the request gate before the
  // handler runs; both empty when no sign-in is in force.
  std::string user;
  std::string role;
  // The request's body as sent (at most kMaxBodyBytes); empty when it had none.
  std::string body;

  // The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query key ("+" reads as a blank, %XX escapes decoded), "" when absent.
  [[nodiscard]] std::string query(std::string_view key) const;
};

// When a request's deadlines start: when it arrived, or now where that is unset.
RequestContext::Clock::time_point requestStart(const Request& r);

// The request deadline: kRequestTimeout from the request's start, ended early when the request's
// client goes away.
RequestContext requestContext(const Request& r);

// A reply's body: pieces that go out in order as one body with its Content-Length, each written
// as it is, with no copy. A small body is one piece; a large one is built in pieces (see
// PieceBuffer) so that it never moves to grow.
class Body {
 public:
  Body() = default;
  explicit Body(std::string text);  // one piece
  Body& operator=(std::string text);
  Body& operator=(std::vector<std::string> pieces);

  [[nodiscard]] size_t size() const;  // in bytes, of all pieces together
  [[nodiscard]] bool empty() const { return size() == 0; }
  void clear() { pieces_.clear(); }

  [[nodiscard]] const std::vector<std::string>& pieces() const { return pieces_; }
  // Hands the pieces over, leaving the body empty.
  [[nodiscard]] std::vector<std::string> takePieces() { return std::move(pieces_); }
  // The whole body as one text: a copy.
  [[nodiscard]] std::string text() const;
  // The whole body as one text, leaving the body empty; each piece is freed once copied, so that
  // the body is held about once even while it is joined.
  [[nodiscard]] std::string take();

  friend bool operator==(const Body& body, std::string_view text);

 private:
  std::vector<std::string> pieces_;
};

std::ostream& operator<<(std::ostream& out, const Body& body);

// What an action did, as its handler tells the action log; what a handler leaves empty, the log
// takes from the route's rule (see ActionRule in http/hooks.hpp).
struct ActionNote {
  std::string collection;  // acted on
  std::string params;      // the parameters as the action read them ("minutes=15")
  std::string outcome;     // on success: "matched=1 modified=1"
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
  ActionNote action;  // set by the handlers of action routes; never sent
  // Set for a long-lived reply: the status and headers go out at once, then every event queued on
  // the stream, each as one chunk, until either side ends it (the body is not sent).
  std::shared_ptr<EventStream> stream;

  // Sets a header, replacing any earlier one of that name (case-insensitive).
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The error reply: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, and the message plus one newline as body.
void writeError(Response& w, int status, std::string_view message);

// Sets the headers every reply carries: X-Content-Type-Options "nosniff" (a body is never read as
// another type than the one sent) and Referrer-Policy "no-referrer" (no address of the monitor
// leaves with a link followed from it).
void setSafetyHeaders(Response& w);

// The error reply for a failure, by its kind: 400, 409, 503 with Retry-After, or 500 (see
// base/error.hpp), with the failure's message as writeError writes it.
void writeFailure(Response& w, const Error& e);

// A plain-text success reply of one line: the text plus one newline, status 200. No Content-Type is
// set here; the server serves such bodies as "text/plain; charset=utf-8".
void writeLine(Response& w, std::string_view text);

// A route's handler: a function of the request that fills in the response, with whatever state it
// was given when the route table was made.
using Handler = std::function<void(Response&, const Request&)>;

// Parses a URL query into its key/value pairs in order. Pairs are split on "&"; "+" reads as a
// blank; %XX is decoded. Pairs that hold a ";" or a bad escape are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// Decodes %XX escapes (and "+" as blank when `plusIsSpace`). Returns nothing on a bad escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// The canonical form of a URL path: a leading "/", no empty, "." or ".." segments; a trailing
// slash is kept. "" gives "/".
std::string cleanPath(std::string_view path);

// `text` with every byte %XX-escaped (in upper-case hex, or lower-case where `lowerHex`) but ASCII
// letters, digits and the bytes of `kept`. The one percent-encoder: paths, a redirect's query, a
// header value.
std::string percentEncode(std::string_view text, std::string_view kept, bool lowerHex = false);

// Escapes a clean path, still in its escaped form as sent, for a Location header, as a URL path is
// escaped: letters, digits, "-._~$&+,/:;=@" stay, every other byte becomes %XX, except "%",
// which already starts an escape and stays (escaping it again would name another path).
std::string escapePath(std::string_view path);

// The escaped path that the server cleans and routes on, from a path as sent: the same text when
// every byte of it may stand in a URL path as it is ("%2F" then stays inside its segment and "%2E"
// is no dot); otherwise the decoded path escaped afresh, in which an escaped "/" or "." has become
// a plain one.
std::string serverPath(std::string_view sent);

// A request target as the server reads it from the request line.
struct RequestTarget {
  std::string path;      // still escaped; "" for an absolute URL without a path ("http://host")
  std::string rawQuery;  // without the "?"
};

// Splits a request target: "/path?query", or an absolute URL of any scheme ("scheme://host/path",
// "scheme:/path", "scheme:opaque", each with an optional "?query"; an opaque part has no path).
// Nothing for anything else, for a host with bytes a host cannot hold or a bad port, and for a bad
// %XX escape in the path.
std::optional<RequestTarget> splitTarget(std::string_view target);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace monitor
