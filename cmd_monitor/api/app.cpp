#include "api/app.hpp"

#include <utility>

namespace monitor {

App::App(PoolPtr pool, PageTemplate indexTemplate, AppSettings settings)
    : pool_(std::move(pool)),
      indexTemplate_(std::move(indexTemplate)),
      coll_(std::move(settings.coll)),
      replies_(settings.replyBudgetBytes),
      deltas_(settings.deltaIdle),
      history_(settings.history),
      reads_(pool_.get(), replies_, history_),
      live_(*this, settings.live) {}

std::string App::activeColl() const {
  std::lock_guard lock(collMutex_);
  return coll_;
}

void App::setActiveColl(std::string name) {
  std::lock_guard lock(collMutex_);
  coll_ = std::move(name);
}

}  // namespace monitor
