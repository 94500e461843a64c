#include "api/actions.hpp"
#include "api/app.hpp"
#include "api/handlers.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "auth/proxy.hpp"
#include "base/datetime.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/quote.hpp"

namespace monitor {
namespace {

std::string nowText() {
  // Always three digits of milliseconds, so that every time in the list has one width.
  DateTime t = now();
  // Integer division cuts off the rest: 7,900,000 ns gives 7, written as .007.
  const int32_t millis = t.nanos / 1'000'000;
  t.nanos = 0;
  std::string out;
  if (!appendRfc3339(out, t)) return "?";
  // Inserts before the last character, which relies on the text ending in a one-letter zone: "05Z"
  // becomes "05.007Z".
  out.insert(out.size() - 1, fmt::format(".{:03}", millis));
  return out;
}

}  // namespace

void ActionLog::record(const Request& r, std::string_view action, std::string_view collection,
                       std::string params, const Response& w, std::string outcome) {
  ActionRecord record;
  record.time = nowText();
  record.user = !r.user.empty() ? r.user : clientAddressText(r.clientAddress);
  record.action = std::string(action);
  record.collection = std::string(collection);
  record.params = std::move(params);
  record.ok = w.status == 200;
  if (record.ok) {
    record.outcome = std::move(outcome);
  } else {
    std::string text = w.body.text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    record.outcome = fmt::format("error {}: {}", w.status, text);
  }
  // Every value a client chose (the user from a proxy header, the parameters, the error text
  // that may repeat them) is quoted, so that no request can forge or break a log line.
  logLine(fmt::format("action {} by {} on {} {}: {}", record.action, quoteText(record.user),
                      quoteText(record.collection), quoteText(record.params),
                      quoteText(record.outcome)));
  countAction(record.action, record.ok);
  std::lock_guard lock(mutex_);
  recent_.push_front(std::move(record));
  if (recent_.size() > kMaxRecentActions) recent_.pop_back();
}

std::vector<ActionRecord> ActionLog::recent() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

void appendActionJson(std::string& out, const ActionRecord& a, bool withCollection) {
  out += "{\"time\":";
  json::appendString(out, a.time);
  out += ",\"user\":";
  json::appendString(out, a.user);
  out += ",\"action\":";
  json::appendString(out, a.action);
  if (withCollection) {
    out += ",\"collection\":";
    json::appendString(out, a.collection);
  }
  out += ",\"params\":";
  json::appendString(out, a.params);
  out += a.ok ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"outcome\":";
  json::appendString(out, a.outcome);
  out += '}';
}

std::string ActionLog::recentJson() const {
  const auto records = recent();
  std::string out = "[";
  for (const auto& a : records) {
    if (out.size() > 1) out += ',';
    appendActionJson(out, a);
  }
  out += ']';
  return out;
}

void handleAPIActions(App& app, Response& w, const Request&) {
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.body = app.actions().recentJson();
}

ActionHook actionLogger(App& app) {
  return [&app](const Route& route, const Request& r, const Response& w, bool refusedBySignIn) {
    // Who could not sign in did nothing; a signed-in user refused an action asked for one.
    if (refusedBySignIn && (w.status != 403 || r.user.empty())) return;
    const ActionRule& rule = route.action;
    const ActionNote& note = w.action;
    const std::string value = r.query(rule.param);
    std::string collection = !note.collection.empty() ? note.collection
                             : rule.paramIsCollection ? value
                                                      : app.activeColl();
    std::string params = !note.params.empty() ? note.params : std::string(rule.param) + "=" + value;
    app.actions().record(r, rule.name, collection, std::move(params), w, note.outcome);
    // Every open page sees the action, and what it changed, within a read.
    app.live().changed();
  };
}

}  // namespace monitor
