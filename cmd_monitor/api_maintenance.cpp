/*
 * Handles the requests that change the queue: setting rows back to pending, taking back old
 * claims, and switching the active collection. Each handler checks the request's origin and its
 * parameters before it touches the database or the shared name, so a refused request changes
 * nothing. The two row handlers read activeColl once, build a filter and a $set update in BSON,
 * and report the counts that updateDocuments returns.
 */
#include <fmt/format.h>
#include <limits>

#include "db.hpp"
#include "handlers.hpp"
#include "rows.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace monitor {
namespace {

constexpr int64_t kDefaultMinutes = 15;
// The most minutes a signed 64-bit count of nanoseconds can span (about 292 years).
constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;

// The white space skipped before a number: the Unicode spaces of the standard scanner (the
// newline excepted, which the caller handles).
bool isScanSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

constexpr std::string_view kRetryUsage = "use srNo=<number> or srNo=all-failed";

// Drops the part below a millisecond: 2 s and 1'500'000 ns give 2001.
int64_t unixMillis(DateTime t) { return t.seconds * 1000 + t.nanos / 1'000'000; }

// Host and port of an Origin ("scheme://host[:port]"), the port defaulting from the scheme.
std::string originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view host = origin.substr(scheme + 3);
  if (host.find(':') == std::string_view::npos || host.back() == ']') {
    return std::string(host) + (origin.substr(0, scheme) == "https" ? ":443" : ":80");
  }
  return std::string(host);
}

// A Host header carries no scheme, so a missing port is taken as 80: "example.org" becomes
// "example.org:80".
std::string hostAuthority(std::string_view host) {
  if (host.empty()) return {};
  bool hasPort = host.find(':') != std::string_view::npos && host.back() != ']';
  return hasPort ? std::string(host) : std::string(host) + ":80";
}

}  // namespace

// Skips white space, takes at most one sign, then reads digits up to the first other character and
// ignores the rest: " 42abc" gives 42, while "- 5" and an empty text give nullopt.
std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A newline ends the value before any number; a byte that is not UTF-8 is no white space.
    if (s[i] == '\n') return std::nullopt;
    auto [cp, len] = decodeRune(s, i);
    if (!isScanSpace(cp)) break;
    i += len;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number, which reaches the one value more than a positive one can.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. At value -922337203685477580 the
    // digit 8 passes and reaches kMin exactly; for the digit 9 the bound is -922337203685477579,
    // so the number is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart in 64 bits, so 9223372036854775808 is refused here while
    // the same digits with a minus sign are accepted.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Looks at two headers in turn. Sec-Fetch-Site can only condemn a request; any other value of it
// leaves the decision to Origin. A request without Origin passes, as one from a command-line
// client would. An Origin without "://", such as "null", has no authority and counts as
// cross-site.
bool isCrossSite(const Request& r) {
  if (auto site = r.header("Sec-Fetch-Site"); site && equalsIgnoreCase(*site, "cross-site")) {
    return true;
  }
  auto origin = r.header("Origin");
  if (!origin) return false;
  std::string a = originAuthority(*origin), b = hostAuthority(r.header("Host").value_or(""));
  return a.empty() || !equalsIgnoreCase(a, b);
}

void handleAPIRetry(Response& w, const Request& r) {
  if (r.method != "POST") return writeError(w, 405, "POST only");
  if (isCrossSite(r)) return writeError(w, 403, "cross-site request refused");
  const std::string srNo = r.query("srNo");
  if (srNo.empty()) return writeError(w, 400, fmt::format("missing srNo: {}", kRetryUsage));
  const bool all = srNo == "all-failed";
  std::optional<int64_t> number;
  if (!all) {
    number = scanInt(srNo);
    // Such a value names no row; writing nothing is the only safe answer.
    if (!number) return writeError(w, 400, fmt::format("bad srNo: {}", kRetryUsage));
  }
  const RequestContext ctx = requestContext(r);
  const std::string coll = activeColl();

  bson_t update = BSON_INITIALIZER, set;
  // `set` is written inside the buffer of `update`, so it must be ended before `update` is used or
  // appended to again.
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
  BSON_APPEND_UTF8(&set, "status", "pending");
  BSON_APPEND_UTF8(&set, "claimedBy", "");
  BSON_APPEND_UTF8(&set, "error", "");
  BSON_APPEND_DATE_TIME(&set, "updatedAt", unixMillis(now()));
  bson_append_document_end(&update, &set);
  bson_t filter = BSON_INITIALIZER;
  BsonPtr updateOwner(&update), filterOwner(&filter);

  if (all) {
    BSON_APPEND_UTF8(&filter, "status", "failed");
    auto res = updateDocuments(dbClient, kDatabase, coll, filter, update, UpdateScope::Many, ctx);
    if (!res) return writeError(w, 500, res.error().message);
    return writeLine(w, fmt::format("reset {} failed rows to pending", res->modified));
  }
  // The number goes out in the smallest type that holds it: 7 as int32, 3000000000 as int64.
  // MongoDB compares numbers by value, so a row whose _id is stored in the other type is found
  // too.
  if (*number >= std::numeric_limits<int32_t>::min() && *number <= std::numeric_limits<int32_t>::max()) {
    BSON_APPEND_INT32(&filter, "_id", static_cast<int32_t>(*number));
  } else {
    BSON_APPEND_INT64(&filter, "_id", *number);
  }
  auto res = updateDocuments(dbClient, kDatabase, coll, filter, update, UpdateScope::One, ctx);
  if (!res) return writeError(w, 500, res.error().message);
  // An absent row is no error: the reply then says matched=0. The filter names only the _id, so a
  // row is reset whatever its status was.
  writeLine(w, fmt::format("reset srNo={} matched={} modified={}", *number, res->matched, res->modified));
}

void handleAPIReclaim(Response& w, const Request& r) {
  if (r.method != "POST") return writeError(w, 405, "POST only");
  if (isCrossSite(r)) return writeError(w, 403, "cross-site request refused");
  // A missing or unreadable value falls back to the default, and so does zero or a negative
  // number; only a value that is too large is refused.
  int64_t minutes = scanInt(r.query("minutes")).value_or(kDefaultMinutes);
  if (minutes <= 0) minutes = kDefaultMinutes;
  if (minutes > kMaxMinutes) {
    return writeError(w, 400, fmt::format("minutes must be at most {}", kMaxMinutes));
  }
  // With minutes=15 the cutoff lies 900'000 ms before now; the limit above keeps this product far
  // from overflow.
  const int64_t cutoff = unixMillis(now()) - minutes * 60'000;
  const RequestContext ctx = requestContext(r);
  const std::string coll = activeColl();

  bson_t filter = BSON_INITIALIZER, claimedAt;
  BSON_APPEND_UTF8(&filter, "status", "in_progress");
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "claimedAt", &claimedAt);
  // $lt with a date matches dates only, so a row whose claimedAt is missing or of another type is
  // left alone, as is one claimed exactly at the cutoff. Status and age are tested in the update
  // itself, so a row finished in the meantime no longer matches.
  BSON_APPEND_DATE_TIME(&claimedAt, "$lt", cutoff);
  bson_append_document_end(&filter, &claimedAt);
  bson_t update = BSON_INITIALIZER, set;
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
  BSON_APPEND_UTF8(&set, "status", "pending");
  BSON_APPEND_UTF8(&set, "claimedBy", "");
  BSON_APPEND_DATE_TIME(&set, "updatedAt", unixMillis(now()));
  bson_append_document_end(&update, &set);
  BsonPtr updateOwner(&update), filterOwner(&filter);

  auto res = updateDocuments(dbClient, kDatabase, coll, filter, update, UpdateScope::Many, ctx);
  if (!res) return writeError(w, 500, res.error().message);
  writeLine(w, fmt::format("reclaimed {} stale rows (>{}m)", res->modified, minutes));
}

void handleAPISwitch(Response& w, const Request& r) {
  if (isCrossSite(r)) return writeError(w, 403, "cross-site request refused");
  std::string coll = r.query("coll");
  // Checked before the name is stored, because later requests read their rows from whatever
  // collection it names. An empty coll is refused here too.
  if (coll != "faculty" && coll != "student") {
    return writeError(w, 400, "coll must be faculty or student");
  }
  setActiveColl(coll);
  writeLine(w, coll);
}

}  // namespace monitor
