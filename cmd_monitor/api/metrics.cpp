#include <charconv>
#include <cmath>

#include "api/app.hpp"
#include "api/handlers.hpp"
#include "api/row_deltas.hpp"
#include "base/facts.hpp"
#include "base/metrics.hpp"
#include "store/queue.hpp"

namespace monitor {
namespace {

// The scrape's deadline: the request deadline, or earlier where Prometheus says it gives up
// earlier, so that a slow or absent database still reaches it as scrape success 0 rather than as
// a failed scrape. Half a second (half of short time-outs) is left for the reply to travel.
RequestContext scrapeContext(const Request& r) {
  auto budget = std::chrono::duration<double>(kRequestTimeout);
  if (auto header = r.header("X-Prometheus-Scrape-Timeout-Seconds")) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), seconds);
    if (ec == std::errc{} && end == header->data() + header->size() && std::isfinite(seconds) &&
        seconds > 0) {
      budget = std::min(budget,
                        std::chrono::duration<double>(seconds > 1 ? seconds - 0.5 : seconds / 2));
    }
  }
  return RequestContext(
      requestStart(r) + std::chrono::duration_cast<RequestContext::Clock::duration>(budget),
      r.clientGone);
}

}  // namespace

void handleMetrics(App& app, Response& w, const Request& r) {
  const RequestContext ctx = scrapeContext(r);
  const std::string active = app.activeColl();
  std::vector<QueueSample> samples;
  for (const auto& c : kCollections)
    samples.push_back(readQueueSample(app.pool(), ctx, std::string(c.name)));
  w.status = 200;
  w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.body = renderMetrics(samples, active, app.deltas().bytes(),
                         {.subscribers = app.live().subscribers(),
                          .queuedBytes = app.live().queuedBytes(),
                          .intervalSeconds = app.live().interval().count() / 1000.0});
}

}  // namespace monitor
