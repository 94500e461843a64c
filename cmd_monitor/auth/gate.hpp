#pragma once
// Who may do what: the decision for each request between going on, 401 (no or wrong credentials),
// 403 (a viewer asks for an action) and 429 (too many failed sign-ins from its address).
//
// Each route's access class (http/hooks.hpp) says who may call it. With users, every route but
// the open ones (/healthz) needs a signed-in user (HTTP Basic); viewers read (the page, the JSON
// reads, the probe /metrics, /api/actions), operators also act (retry, reclaim, switch). With a
// proxy header, a request from a trusted proxy address that carries the header is signed in as
// the header's user in the proxy role; the header from any other address is ignored (and logged).
// With a metrics token, the probe routes (/metrics) also take "Authorization: Bearer TOKEN"; with
// a token alone (no users, no proxy), they need it and every other route stays open. With nothing
// configured the gate lets everything through and touches nothing.
//
// Passwords are checked against Argon2id hashes; a check that succeeded is remembered for a few
// minutes by a keyed hash of the name and password (never the password), so that a dashboard
// polling every 3 s costs one Argon2 check per few minutes. The users and the metrics token can be
// replaced while serving (a reload): every remembered sign-in then ends, so a user removed or
// changed has the new rights from the next request on.
//
// Behind a trusted proxy, failed sign-ins are counted per client as the proxy names it: the last
// address of the last X-Forwarded-For field, which the proxy itself appended (those before it
// come from the client). Without that field, or with no address there, the proxy's own address
// is counted. A request from the proxy with the user header more than once is refused (400),
// since a proxy that appends its own header rather than replacing the client's would otherwise
// let the client name the user. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "auth/proxy.hpp"
#include "auth/rate_limit.hpp"
#include "auth/users_file.hpp"
#include "http/hooks.hpp"
#include "http/types.hpp"

namespace monitor {

inline constexpr std::string_view kRealm = "VORN monitor";

struct AccessConfig {
  std::vector<UserEntry> users;
  std::optional<std::string> metricsToken;
  std::string proxyHeader;  // empty: no proxy sign-in
  Role proxyRole = Role::Viewer;
  TrustedProxies proxies;
  size_t maxFailures = 10;
  std::chrono::seconds failureWindow{60};
};

class AccessGate {
 public:
  // Needs initCrypto to have succeeded when there are users.
  explicit AccessGate(AccessConfig config);

  // True when anything is configured, i.e. when check may refuse a request.
  [[nodiscard]] bool enabled() const;

  // Put new users (not empty) or a new metrics token in force, for every request from the next
  // on; remembered sign-ins end. Only what was configured at the start can be replaced.
  void replaceUsers(std::vector<UserEntry> users);
  void replaceMetricsToken(std::string token);

  // The refusal for `r`, to be taken by `route`, or nothing to let it go on; sets r.user and
  // r.role for a signed-in request.
  std::optional<Response> check(Request& r, const Route& route);

 private:
  // Who may sign in, as one value: a reload puts a new one in place while checks of the old one
  // finish with it.
  struct Secrets {
    std::vector<UserEntry> users;
    std::optional<std::string> metricsToken;
    std::string dummyHash;  // checked for an unknown name, so that it takes as long as a known one
    uint64_t generation = 0;
  };
  std::shared_ptr<const Secrets> secrets() const;
  void replaceSecrets(const std::function<void(Secrets&)>& change);
  std::optional<Role> verify(const Secrets& secrets, const std::string& user,
                             const std::string& password);
  // The address failed sign-ins of `r` count against.
  std::string failureKey(const Request& r, const std::string& client) const;

  AccessConfig config_;  // the users and the token are in secrets_
  mutable std::mutex secretsMutex_;
  std::shared_ptr<const Secrets> secrets_;
  FailureLimiter limiter_;
  std::mutex cacheMutex_;
  struct Remembered {
    Role role;
    std::chrono::steady_clock::time_point until;
    uint64_t generation;  // of the secrets it was checked against
  };
  std::map<std::string, Remembered> cache_;  // by keyed hash of name and password
  // Each Argon2 check takes 64 MiB for a moment: at most this many run at once, whatever the
  // number of handler threads asking.
  std::counting_semaphore<2> checks_{2};
  std::mutex logMutex_;
  std::chrono::steady_clock::time_point lastIgnoredLog_{};
};

}  // namespace monitor
