#pragma once
// The monitor's state, owned by one object that main builds from the options and every handler
// is given: the database client pool, the active collection and the dashboard template (the three
// values the system defines), the action log, the shared reads of rows and the history of status
// changes they feed, the delta bases, and the reply budget the server and the reads share, and the
// live feed that serves every open page.
// Nothing of it is process-wide: a test makes a fresh App for each case. Thread-safe; lives as long
// as any request it serves.

#include <chrono>
#include <mutex>
#include <string>

#include "api/actions.hpp"
#include "api/live.hpp"
#include "api/progress.hpp"
#include "api/row_deltas.hpp"
#include "api/row_history.hpp"
#include "api/shared_read.hpp"
#include "http/hooks.hpp"
#include "http/reply_budget.hpp"
#include "page/page.hpp"
#include "store/db.hpp"

namespace monitor {

struct AppSettings {
  std::string coll;  // the collection active at start
  // How long the delta bases of a collection are kept without a delta request.
  std::chrono::milliseconds deltaIdle = kDefaultDeltaIdle;
  size_t replyBudgetBytes = ServerLimits{}.replyBudgetBytes;
  LiveSettings live = {};
  RowHistoryLimits history = {};
};

class App {
 public:
  // `pool` may be null (no database: every database call fails).
  App(PoolPtr pool, PageTemplate indexTemplate, AppSettings settings);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Pool* pool() const { return pool_.get(); }
  [[nodiscard]] const PageTemplate& indexTemplate() const { return indexTemplate_; }

  // The active collection's name. Readers get a whole copy; a replacement is atomic with respect
  // to readers. Each request reads it once and uses that copy throughout.
  [[nodiscard]] std::string activeColl() const;
  void setActiveColl(std::string name);

  ActionLog& actions() { return actions_; }
  ActionProgress& progress() { return progress_; }
  SharedReads& reads() { return reads_; }
  DeltaStore& deltas() { return deltas_; }
  RowHistory& history() { return history_; }
  ReplyBudget& replies() { return replies_; }
  LiveFeed& live() { return live_; }

 private:
  PoolPtr pool_;
  const PageTemplate indexTemplate_;
  mutable std::mutex collMutex_;
  std::string coll_;
  ReplyBudget replies_;
  ActionLog actions_;
  ActionProgress progress_;
  DeltaStore deltas_;
  RowHistory history_;  // before reads_, which feeds it
  SharedReads reads_;
  LiveFeed live_;  // last: its reader uses the rest, and stops first
};

// The route table of the endpoints, bound to `app` (which outlives it): each /api/ path, /metrics
// (a probe route) and /healthz (open) to its handler with its rules, handleIndex for every other
// path.
Routes routes(App& app);

// The hook that puts each action in `app`'s action log (see ActionHook in http/hooks.hpp): a
// refusal by sign-in is logged only for a signed-in user refused an action (a viewer's retry).
ActionHook actionLogger(App& app);

}  // namespace monitor
