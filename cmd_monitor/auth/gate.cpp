/*
 * Decides for each request whether it goes on or is refused. The ways to sign in are tried in a
 * fixed order: the proxy header, then, after the per-address failure limit, the metrics token and
 * last Basic credentials, which go through verify. A successful sign-in by whichever way ends in
 * the same step, which writes the user and role into the request and holds viewers back from
 * action routes. Handler threads share the remembered checks under cacheMutex_, the time of the
 * last log line under logMutex_, and the limiter, which locks for itself.
 */
#include "auth/gate.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "auth/credentials.hpp"
#include "base/log.hpp"

namespace monitor {
namespace {

// Counted from the successful check and not extended by later hits, so a steadily polling client
// is checked in full again after five minutes.
constexpr auto kRememberFor = std::chrono::minutes(5);
constexpr size_t kMaxRemembered = 1000;
// One log line at most this often for proxy headers from untrusted addresses, so that a client
// cannot flood the log with them.
constexpr auto kIgnoredLogEvery = std::chrono::seconds(10);

void challenge(Response& w, std::string_view message) {
  writeError(w, 401, message);
  w.setHeader("WWW-Authenticate", fmt::format("Basic realm=\"{}\", charset=\"UTF-8\"", kRealm));
}

// The random key is made once, on the first call, and lives only in this process. The zero byte
// marks where the name ends: without it, "ab" with "c" and "a" with "bc" would give the same key.
std::string cacheKey(const std::string& user, const std::string& password) {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::string message = user;
  message.push_back('\0');
  message += password;
  std::array<unsigned char, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key.data(), key.size());
  // Wiped before the string gives its memory back, since the joined text holds the password.
  sodium_memzero(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

// A new route that changes something must be added here, or check lets viewers call it.
bool isActionRoute(std::string_view route) {
  return route == "/api/retry" || route == "/api/reclaim" || route == "/api/switch";
}

// limiter_ reads config_, which works because the class declares config_ first; members are
// initialized in that order.
AccessGate::AccessGate(AccessConfig config)
    : config_(std::move(config)), limiter_(config_.maxFailures, config_.failureWindow) {
  if (!config_.users.empty()) {
    std::array<unsigned char, 16> random{};
    randombytes_buf(random.data(), random.size());
    // If hashing fails, the first user's hash stands in. Even a password that matches it signs
    // nobody in under an unknown name, as verify also demands a found entry.
    dummyHash_ =
        hashPassword(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()))
            .value_or(config_.users.front().hash);
  }
}

bool AccessGate::enabled() const {
  return !config_.users.empty() || config_.metricsToken || !config_.proxyHeader.empty();
}

// Only successes are remembered, so each wrong password costs a full Argon2 check.
std::optional<Role> AccessGate::verify(const std::string& user, const std::string& password) {
  const std::string key = cacheKey(user, password);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (now < it->second.until) return it->second.role;
      cache_.erase(it);
    }
  }
  // Every name is compared, each in constant time, and one hash is always checked: the time
  // tells neither whether the name exists nor where it differs.
  const UserEntry* found = nullptr;
  for (const auto& entry : config_.users) {
    // The comparison stands left of && so that it still runs after a match; swapped, the loop
    // would skip it for the names behind the found one.
    if (equalsConstantTime(entry.name, user) && found == nullptr) found = &entry;
  }
  // Waits here without holding cacheMutex_, so remembered users are served while others queue for
  // a check.
  checks_.acquire();
  // checkPassword comes first for the same reason: testing found first would skip the hash for
  // unknown names.
  const bool ok = checkPassword(found ? found->hash : dummyHash_, password) && found != nullptr;
  checks_.release();
  if (!ok) return std::nullopt;
  std::lock_guard lock(cacheMutex_);
  // Expired entries go first; if none has expired, all are dropped. That signs nobody out, it only
  // costs each user one more Argon2 check.
  if (cache_.size() >= kMaxRemembered) {
    std::erase_if(cache_, [&](const auto& e) { return now >= e.second.until; });
    if (cache_.size() >= kMaxRemembered) cache_.clear();
  }
  cache_[key] = Remembered{found->role, now + kRememberFor};
  return found->role;
}

std::optional<Response> AccessGate::check(Request& r, std::string_view route) {
  if (!enabled() || route == "/healthz") return std::nullopt;
  const std::string client = clientAddressText(r.clientAddress);
  auto allow = [&](std::string user, Role role) -> std::optional<Response> {
    r.user = std::move(user);
    r.role = std::string(roleName(role));
    if (isActionRoute(route) && role != Role::Operator) {
      Response w;
      writeError(w, 403,
                 "403 Forbidden: viewers may not retry, reclaim or switch; sign in as an operator");
      return w;
    }
    return std::nullopt;
  };

  if (!config_.proxyHeader.empty()) {
    if (auto name = r.header(config_.proxyHeader); name && !name->empty()) {
      // Returns before the limiter is asked, so failures counted against a proxy's address do not
      // block the users it vouches for.
      if (config_.proxies.contains(client)) return allow(std::string(*name), config_.proxyRole);
      std::lock_guard lock(logMutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now - lastIgnoredLog_ >= kIgnoredLogEvery) {
        lastIgnoredLog_ = now;
        logLine(fmt::format("auth: ignored header {} from {}, which is not a trusted proxy",
                            config_.proxyHeader, client));
      }
    }
  }

  const bool usersOn = !config_.users.empty();
  const bool tokenRoute = route == "/metrics" && config_.metricsToken;
  // A token alone guards /metrics only.
  if (!usersOn && config_.proxyHeader.empty() && !tokenRoute) return std::nullopt;

  Response w;
  // Asked before any credentials are read: a refused address costs no Argon2 check, and even the
  // right password is refused until the window ends.
  if (auto wait = limiter_.refusedFor(client)) {
    writeError(w, 429, "429 Too Many Requests: too many failed sign-ins from this address");
    w.setHeader("Retry-After", std::to_string(wait->count()));
    return w;
  }
  const auto authorization = r.header("Authorization");
  auto failed = [&](std::string_view message) -> std::optional<Response> {
    // True just for the failure that reaches the limit, so requests already under way do not
    // repeat the log line.
    if (limiter_.fail(client)) {
      logLine(fmt::format("auth: {} failed sign-ins from {}; refused for {}s", config_.maxFailures,
                          client, config_.failureWindow.count()));
    }
    challenge(w, message);
    return w;
  };
  // A header in another scheme falls through, so with users configured /metrics also takes a name
  // and password.
  if (tokenRoute && authorization) {
    if (auto token = parseBearerAuthorization(*authorization)) {
      if (equalsConstantTime(*token, *config_.metricsToken)) return allow("metrics", Role::Viewer);
      return failed("401 Unauthorized: wrong token");
    }
  }
  if (!usersOn) {
    if (tokenRoute) {
      challenge(w, "401 Unauthorized: a bearer token is required");
      w.setHeader("WWW-Authenticate", fmt::format("Bearer realm=\"{}\"", kRealm));
      return w;
    }
    writeError(w, 403, "403 Forbidden: sign in through the authenticating proxy");
    return w;
  }
  // Neither a missing nor a malformed header counts as a failure; browsers normally send their
  // first request without credentials.
  if (!authorization) {
    challenge(w, "401 Unauthorized: sign-in required");
    return w;
  }
  auto credentials = parseBasicAuthorization(*authorization);
  if (!credentials) {
    challenge(w, "401 Unauthorized: malformed Authorization header (expected Basic)");
    return w;
  }
  auto role = verify(credentials->user, credentials->password);
  sodium_memzero(credentials->password.data(), credentials->password.size());
  if (!role) return failed("401 Unauthorized: wrong user name or password");
  return allow(std::move(credentials->user), *role);
}

}  // namespace monitor
