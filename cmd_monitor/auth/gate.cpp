/*
 * Decides for each request whether it goes on or is refused, and remembers password checks that
 * succeeded. check tries the proxy header, then the failure limit, then a bearer token, then Basic
 * credentials, which verify compares with the stored hashes. The users and the token live in a
 * Secrets value that is not changed once in place: a reload swaps in a copy with a higher
 * generation, while requests under way finish with the value they took. Remembered sign-ins carry
 * that generation, so older ones are not reused.
 */
#include "auth/gate.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <utility>

#include "auth/credentials.hpp"
#include "base/log.hpp"

namespace monitor {
namespace {

constexpr auto kRememberFor = std::chrono::minutes(5);
constexpr size_t kMaxRemembered = 1000;
// One log line at most this often for proxy headers from untrusted addresses, so that a client
// cannot flood the log with them.
constexpr auto kIgnoredLogEvery = std::chrono::seconds(10);

void challenge(Response& w, std::string_view message) {
  writeError(w, 401, message);
  w.setHeader("WWW-Authenticate", fmt::format("Basic realm=\"{}\", charset=\"UTF-8\"", kRealm));
}

std::string cacheKey(const std::string& user, const std::string& password) {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::string message = user;
  // The zero byte marks where the name ends: without it, "ab" with "c" and "a" with "bc" would
  // give the same key.
  message.push_back('\0');
  message += password;
  std::array<unsigned char, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key.data(), key.size());
  // The joined text holds the password in clear, so it is overwritten before its memory is given
  // back.
  sodium_memzero(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

// limiter_ takes its limits from config_, not from the parameter already moved away; this works
// because the class declares config_ before limiter_.
AccessGate::AccessGate(AccessConfig config)
    : config_(std::move(config)), limiter_(config_.maxFailures, config_.failureWindow) {
  auto first = std::make_shared<Secrets>();
  first->users = std::move(config_.users);
  first->metricsToken = std::move(config_.metricsToken);
  config_.users.clear();
  config_.metricsToken.reset();
  if (!first->users.empty()) {
    std::array<unsigned char, 16> random{};
    randombytes_buf(random.data(), random.size());
    // If hashing fails, the first user's hash is used; an unknown name is still refused, since
    // verify also requires a matching entry.
    first->dummyHash =
        hashPassword(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()))
            .value_or(first->users.front().hash);
  }
  secrets_ = std::move(first);
}

std::shared_ptr<const AccessGate::Secrets> AccessGate::secrets() const {
  std::lock_guard lock(secretsMutex_);
  return secrets_;
}

void AccessGate::replaceSecrets(const std::function<void(Secrets&)>& change) {
  {
    // This lock ends with its block, before cacheMutex_ is taken: verify takes secretsMutex_ while
    // it holds cacheMutex_, so holding both here in the opposite order could deadlock.
    std::lock_guard lock(secretsMutex_);
    auto next = std::make_shared<Secrets>(*secrets_);
    change(*next);
    ++next->generation;
    // Put in place before the cache is emptied: a check that finishes in between sees the new
    // generation and stores nothing.
    secrets_ = std::move(next);
  }
  // Every remembered sign-in ends; one still being checked against the old secrets is not
  // remembered (its generation is gone).
  std::lock_guard lock(cacheMutex_);
  cache_.clear();
}

void AccessGate::replaceUsers(std::vector<UserEntry> users) {
  if (users.empty()) return;
  replaceSecrets([&](Secrets& s) {
    if (s.users.empty()) return;  // sign-in was not configured: a reload does not turn it on
    s.users = std::move(users);
  });
}

// An empty token is ignored. If none was configured at the start, none is added, yet the
// generation still rises and remembered sign-ins end.
void AccessGate::replaceMetricsToken(std::string token) {
  if (token.empty()) return;
  replaceSecrets([&](Secrets& s) {
    if (s.metricsToken) s.metricsToken = std::move(token);
  });
}

bool AccessGate::enabled() const {
  const auto s = secrets();
  return !s->users.empty() || s->metricsToken || !config_.proxyHeader.empty();
}

std::optional<Role> AccessGate::verify(const Secrets& secrets, const std::string& user,
                                       const std::string& password) {
  const std::string key = cacheKey(user, password);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // Both the time and the generation must hold: an entry whose check began at minute 0 no
      // longer counts at exactly minute 5, and the password is hashed again.
      if (now < it->second.until && it->second.generation == secrets.generation)
        return it->second.role;
      cache_.erase(it);
    }
  }
  // Every name is compared, each in constant time, and one hash is always checked: the time
  // tells neither whether the name exists nor where it differs.
  const UserEntry* found = nullptr;
  for (const auto& entry : secrets.users) {
    // The comparison stands before the null test so that it runs for every entry, even after a
    // match; of duplicate names the first entry wins.
    if (equalsConstantTime(entry.name, user) && found == nullptr) found = &entry;
  }
  checks_.acquire();
  // The hash check comes first in the condition: with found tested first, an unknown name would
  // skip it and be answered sooner.
  const bool ok =
      checkPassword(found ? found->hash : secrets.dummyHash, password) && found != nullptr;
  checks_.release();
  if (!ok) return std::nullopt;
  std::lock_guard lock(cacheMutex_);
  // At 1000 entries the expired ones go; if none had expired, the whole cache goes, which costs
  // each user one new hash check but keeps its size bounded.
  if (cache_.size() >= kMaxRemembered) {
    std::erase_if(cache_, [&](const auto& e) { return now >= e.second.until; });
    if (cache_.size() >= kMaxRemembered) cache_.clear();
  }
  // Checked against secrets a reload has since replaced: right for this request, not remembered.
  if (secrets.generation == this->secrets()->generation)
    cache_[key] = Remembered{found->role, now + kRememberFor, secrets.generation};
  return found->role;
}

std::string AccessGate::failureKey(const Request& r, const std::string& client) const {
  if (config_.proxies.empty() || !config_.proxies.contains(client)) return client;
  std::optional<std::string_view> last;
  for (const auto& [name, value] : r.headers) {
    if (equalsIgnoreCase(name, "X-Forwarded-For")) last = value;
  }
  if (!last) return client;
  std::string_view entry = *last;
  if (const auto comma = entry.rfind(','); comma != std::string_view::npos)
    entry.remove_prefix(comma + 1);
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(entry), ec);
  // Text that is not a plain address, such as a host name, counts against the proxy's own address.
  if (ec) return client;
  return clientAddressText(address.to_string());
}

std::optional<Response> AccessGate::check(Request& r, const Route& route) {
  if (!enabled() || route.access == AccessClass::Open) return std::nullopt;
  const std::string client = clientAddressText(r.clientAddress);
  auto allow = [&](std::string user, Role role) -> std::optional<Response> {
    // Set before the role test, so a viewer refused with 403 is still named on the request.
    r.user = std::move(user);
    r.role = std::string(roleName(role));
    if (route.access == AccessClass::Action && role != Role::Operator) {
      Response w;
      writeError(w, 403,
                 "403 Forbidden: viewers may not retry, reclaim or switch; sign in as an operator");
      return w;
    }
    return std::nullopt;
  };

  // One snapshot serves the whole decision, so a reload midway cannot mix old and new secrets; it
  // also keeps alive the entry that verify points into.
  const auto secrets = this->secrets();
  if (!config_.proxyHeader.empty()) {
    if (auto name = r.header(config_.proxyHeader); name && !name->empty()) {
      if (config_.proxies.contains(client)) {
        size_t count = 0;
        for (const auto& field : r.headers)
          count += equalsIgnoreCase(field.first, config_.proxyHeader);
        if (count > 1) {
          Response w;
          writeError(
              w, 400,
              fmt::format("400 Bad Request: the header {} came more than once; the proxy must "
                          "replace the client's, not add its own",
                          config_.proxyHeader));
          return w;
        }
        return allow(std::string(*name), config_.proxyRole);
      }
      std::lock_guard lock(logMutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now - lastIgnoredLog_ >= kIgnoredLogEvery) {
        lastIgnoredLog_ = now;
        logLine(fmt::format("auth: ignored header {} from {}, which is not a trusted proxy",
                            config_.proxyHeader, client));
      }
    }
  }

  const bool usersOn = !secrets->users.empty();
  const bool tokenRoute = route.access == AccessClass::Probe && secrets->metricsToken;
  // A token alone guards /metrics only.
  if (!usersOn && config_.proxyHeader.empty() && !tokenRoute) return std::nullopt;

  Response w;
  const std::string failing = failureKey(r, client);
  // Stands before any credentials are looked at, so a refused address costs no hash check and gets
  // 429 even with the right password. Requests signed in by the proxy header have already returned
  // above.
  if (auto wait = limiter_.refusedFor(failing)) {
    writeError(w, 429, "429 Too Many Requests: too many failed sign-ins from this address");
    w.setHeader("Retry-After", std::to_string(wait->count()));
    return w;
  }
  const auto authorization = r.header("Authorization");
  // Only a wrong token or a wrong name or password comes through here and counts as a failure; a
  // missing or malformed header is challenged without being counted.
  auto failed = [&](std::string_view message) -> std::optional<Response> {
    if (limiter_.fail(failing)) {
      logLine(fmt::format(
          "auth: {} failed sign-ins from {}{}; refused for {}s", config_.maxFailures, failing,
          failing == client ? "" : " through the proxy " + client, config_.failureWindow.count()));
    }
    challenge(w, message);
    return w;
  };
  if (tokenRoute && authorization) {
    if (auto token = parseBearerAuthorization(*authorization)) {
      if (equalsConstantTime(*token, *secrets->metricsToken)) return allow("metrics", Role::Viewer);
      return failed("401 Unauthorized: wrong token");
    }
  }
  if (!usersOn) {
    if (tokenRoute) {
      challenge(w, "401 Unauthorized: a bearer token is required");
      w.setHeader("WWW-Authenticate", fmt::format("Bearer realm=\"{}\"", kRealm));
      return w;
    }
    // With a proxy header but no users, no password could be accepted, so the reply is 403 without
    // a challenge.
    writeError(w, 403, "403 Forbidden: sign in through the authenticating proxy");
    return w;
  }
  if (!authorization) {
    challenge(w, "401 Unauthorized: sign-in required");
    return w;
  }
  auto credentials = parseBasicAuthorization(*authorization);
  if (!credentials) {
    challenge(w, "401 Unauthorized: malformed Authorization header (expected Basic)");
    return w;
  }
  auto role = verify(*secrets, credentials->user, credentials->password);
  sodium_memzero(credentials->password.data(), credentials->password.size());
  if (!role) return failed("401 Unauthorized: wrong user name or password");
  return allow(std::move(credentials->user), *role);
}

}  // namespace monitor
