#include "http/dispatch.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

#include "http/served_hosts.hpp"

namespace monitor {

namespace {

// Bytes beyond ASCII as %xx, the way a redirect's Location is written.
std::string escapeNonAscii(std::string_view text) {
  static const std::string ascii = [] {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    return all;
  }();
  return percentEncode(text, ascii, /*lowerHex=*/true);
}

Response dispatchRequest(const ServerHooks& hooks, Request& r, std::string_view target) {
  Response w;
  // CONNECT names a host and port ("example.com:443"); its path, if any, is routed uncleaned.
  const bool connect = r.method == "CONNECT";
  std::string authorityForm;
  if (connect && !target.starts_with('/')) {
    authorityForm = "http://" + std::string(target);
    target = authorityForm;
  }
  auto parsed = splitTarget(target);
  if (!parsed) {
    writeError(w, 400, "400 Bad Request");
    return w;
  }
  // The host a request addresses: Host, or the authority of an absolute target, which takes its
  // place. Every route answers only for a host of this server (see served_hosts.hpp).
  std::optional<std::string_view> host = r.header("Host");
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos &&
        target.substr(0, scheme).find('/') == std::string_view::npos) {
      std::string_view authority = target.substr(scheme + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
      if (!authority.empty()) host = authority;  // "http:///path" keeps Host
    }
  }
  if (host && !hooks.hosts.serves(*host)) {
    writeError(w, 403, refusedHostMessage(*host));
    return w;
  }
  r.rawQuery = std::move(parsed->rawQuery);
  // Cleaning works on the escaped path: "%2F" and "%2E" in it are no separators and no dots.
  const std::string path = serverPath(parsed->path);
  if (connect && path.empty()) {
    writeError(w, 404, "404 page not found");
    return w;
  }
  std::string clean = connect ? path : cleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (!r.rawQuery.empty()) {
      location += '?';
      location += escapeNonAscii(r.rawQuery);
    }
    w.status = 307;
    w.setHeader("Location", location);
    return w;
  }
  r.path = *unescape(path, false);
  // Routes match segment by segment, each decoded on its own: an escaped "/" stays inside its
  // segment, and no route has a segment holding one.
  const bool escapedSlash =
      path.find("%2F") != std::string::npos || path.find("%2f") != std::string::npos;
  const Route& route = escapedSlash ? hooks.routes.fallback : hooks.routes.route(r.path);
  const bool action = route.access == AccessClass::Action && hooks.onAction;
  // Sign-in and roles, when configured: the check sees the route that will take the request.
  if (hooks.access) {
    if (auto refused = hooks.access(r, route)) {
      if (action) hooks.onAction(route, r, *refused, true);
      return *refused;
    }
  }
  if (route.methods == MethodRule::PostOnly && r.method != "POST") {
    writeError(w, 405, "POST only");
  } else {
    route.handler(w, r);
  }
  if (action) hooks.onAction(route, r, w, false);
  return w;
}

}  // namespace

Response dispatch(const ServerHooks& hooks, Request& r, std::string_view target) {
  Response w = dispatchRequest(hooks, r, target);
  setSafetyHeaders(w);
  return w;
}

}  // namespace monitor
