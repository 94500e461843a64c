// Whole requests as a client sends them: the bytes go through the framing check (where the
// request ends, as Go decides it) and Beast's request parser with the server's limits, and each
// complete request through dispatch, as one keep-alive connection would (up to eight requests per
// input). No database is connected, so the database endpoints answer 500 "no database connection".
// Each reply must be one the server can send: a known status, no line breaks in headers, redirects
// that stay on this site, error replies in their set form, JSON that parses. The framing check must
// leave the parser one way to frame the request: once its lines are set aside, judging the header
// again finds nothing to set aside or refuse, and the parser never fails on conflicting framing
// fields.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sstream>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "fuzz_support.hpp"
#include "http/dispatch.hpp"
#include "http/framing.hpp"
#include "http/server.hpp"
#include "page/page.hpp"

namespace {

namespace asio = boost::asio;

// The monitor's state with no database, and the hooks main gives the server for it: made once.
monitor::App* app = nullptr;
const monitor::ServerHooks* hooks = nullptr;
namespace beast = boost::beast;
namespace http = beast::http;

bool headerSafe(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void checkReply(const monitor::Response& w, const monitor::Request& r,
                const std::string& collBefore) {
  const int s = w.status;
  const std::string body = w.body.text();
  FUZZ_CHECK(s == 200 || s == 307 || s == 400 || s == 403 || s == 405 || s == 500, body);
  for (const auto& [k, v] : w.headers) {
    FUZZ_CHECK(!k.empty() && headerSafe(k), k);
    FUZZ_CHECK(headerSafe(v), v);
  }
  if (s == 307) {
    auto location = w.header("Location");
    FUZZ_CHECK(location.has_value(), r.path);
    // Only a path on this site: "//host" would send the browser elsewhere.
    FUZZ_CHECK(
        location->starts_with('/') && !location->starts_with("//") && !location->starts_with("/\\"),
        *location);
    FUZZ_CHECK(body.empty(), body);
  } else if (s != 200) {
    FUZZ_CHECK(w.header("Content-Type") == "text/plain; charset=utf-8", body);
    FUZZ_CHECK(w.header("X-Content-Type-Options") == "nosniff", body);
    FUZZ_CHECK(!w.header("Content-Length").has_value(), body);
    FUZZ_CHECK(body.size() >= 2 && body.find('\n') == body.size() - 1, body);
  }
  if (s == 500) FUZZ_CHECK(body == "no database connection\n", body);

  if (r.path == "/api/stats-all") {
    FUZZ_CHECK(s == 200 && fuzz::isJsonDocument(body), body);
    std::string active;
    fuzz::JsonReader reader(std::string_view(body).substr(std::string_view("{\"active\":").size()));
    FUZZ_CHECK(body.starts_with("{\"active\":") && reader.string(active), body);
    FUZZ_CHECK(active == app->activeColl(), body);
  }
  if (r.path == "/api/switch" && s == 200) {
    FUZZ_CHECK(body == "faculty\n" || body == "student\n", body);
    FUZZ_CHECK(body == app->activeColl() + "\n", body);
  } else {
    FUZZ_CHECK(app->activeColl() == collBefore, app->activeColl());
  }
}

// Writes the reply the way the server does, so that Beast's serializer sees our headers.
void serialize(const monitor::Response& w, unsigned version, bool keepAlive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status));
  for (const auto& [k, v] : w.headers) res.insert(k, v);
  res.keep_alive(keepAlive);
  res.body() = w.body.text();
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  FUZZ_CHECK(os.str().size() >= w.body.size(), "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto page = monitor::loadIndexTemplate();
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().message.c_str());
    std::abort();
  }
  app = new monitor::App(nullptr, std::move(*page), monitor::AppSettings{.coll = "faculty"});
  auto* h = new monitor::ServerHooks;
  h->routes = monitor::routes(*app);
  h->onAction = monitor::actionLogger(*app);
  h->hosts = monitor::ServedHosts(monitor::machineHostNames());
  hooks = h;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app->setActiveColl("faculty");
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(size), asio::buffer(data, size)));

  for (int n = 0; n < 8; ++n) {
    // As the server does: the whole header first, judged, with its set-aside lines removed.
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const size_t length = monitor::headerLength(have);
    if (length == std::string_view::npos || length > monitor::kMaxHeaderBytes) return 0;
    const auto verdict = monitor::judgeFraming(have.substr(0, length));
    for (size_t i = 0; i < verdict.drop.size(); ++i) {
      const auto [begin, end] = verdict.drop[i];
      FUZZ_CHECK(begin < end && end <= length, "");
      FUZZ_CHECK(have[begin - 1] == '\n' && have[end - 1] == '\n', "");
      FUZZ_CHECK(i == 0 || verdict.drop[i - 1].second <= begin, "");
    }
    const std::string kept = monitor::withoutDropped(have, verdict);
    if (verdict.status == 0) {
      const auto again = monitor::judgeFraming(
          std::string_view(kept).substr(0, length - (have.size() - kept.size())));
      FUZZ_CHECK(again.status == 0 && again.drop.empty(), kept.substr(0, 400));
    }
    buffer.clear();
    buffer.commit(asio::buffer_copy(buffer.prepare(kept.size()), asio::buffer(kept)));

    http::request_parser<http::string_body> parser;
    parser.header_limit(monitor::kMaxHeaderBytes);
    parser.body_limit(monitor::kMaxBodyBytes);
    beast::error_code ec;
    while (!parser.is_done()) {
      const size_t used = buffer.size() > 0 ? parser.put(buffer.data(), ec) : 0;
      buffer.consume(used);
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (used == 0) {
        // Nothing more will come: the client has closed, perhaps mid-request.
        if (parser.got_some()) {
          parser.put_eof(ec);
        } else {
          ec = http::error::end_of_stream;
        }
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
        break;
      }
    }
    FUZZ_CHECK(ec != http::error::bad_transfer_encoding && ec != http::error::bad_content_length,
               kept.substr(0, 400));
    if (ec) return 0;                   // the server answers 400/413/431 or just closes
    if (verdict.status != 0) return 0;  // refused, and the connection closed

    const auto& req = parser.get();
    monitor::Request r;
    r.method = std::string(req.method_string());
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    r.clientGone = [] { return false; };
    const std::string collBefore = app->activeColl();
    const auto target = req.target();
    monitor::Response w;
    try {
      w = monitor::dispatch(*hooks, r, std::string_view(target.data(), target.size()));
    } catch (const std::exception& e) {
      FUZZ_CHECK(false, e.what());
    }
    checkReply(w, r, collBefore);
    serialize(w, req.version(), req.keep_alive());
    if (!req.keep_alive() || buffer.size() == 0) break;
  }
  return 0;
}
