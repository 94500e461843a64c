// queue-sim: seeds the queue collections and simulates worker nodes working on them.

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cli.hpp"
#include "mongo.hpp"
#include "seed.hpp"
#include "worker.hpp"

namespace {

using namespace queue_sim;
using Clock = std::chrono::steady_clock;

// One mutex covers both streams. It is not recursive, so code holding it must not call say or
// fatal.
std::mutex outputMutex;

std::string timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// One line on stdout (flushed: it is often a pipe) or stderr; lines never interleave.
void say(std::FILE* to, std::string_view line) {
  // The timestamp is taken under the lock, so stamps follow the order in which lines are printed.
  std::lock_guard lock(outputMutex);
  fmt::print(to, "{} {}\n", timestamp(), line);
  std::fflush(to);
}

int fatal(std::string_view message) {
  std::lock_guard lock(outputMutex);
  fmt::print(stderr, "queue-sim: {}\n", message);
  return 1;
}

// A pool whose server has answered a ping, or the reason why not.
Result<PoolPtr> connect(const std::string& uri, uint32_t clients) {
  auto pool = connectPool(uri, clients);
  if (!pool) return pool;
  // Declared after the pool, so on failure the client goes back before the pool is destroyed. On
  // success it goes back as this function returns, which runSeed relies on: its pool has a single
  // client, and a second lease would otherwise block forever.
  ClientLease lease(pool->get());
  if (auto pinged = ping(lease.get()); !pinged) return std::unexpected(pinged.error());
  return pool;
}

int runSeed(const SeedCommand& cmd) {
  auto pool = connect(cmd.uri, 1);
  if (!pool) return fatal(pool.error());
  ClientLease lease(pool->get());

  // Copied because the command is const and the progress callback has to be added.
  SeedOptions options = cmd.seed;
  const auto started = Clock::now();
  auto lastReport = started;
  options.progress = [&](std::string_view coll, int64_t written, int64_t total) {
    const auto now = Clock::now();
    // The completion line ignores the two-second throttle, so even a fast fill reports once per
    // collection. Its time counts from the start of the whole run, not of that collection.
    if (written == total) {
      const double seconds = std::chrono::duration<double>(now - started).count();
      say(stdout,
          fmt::format("seeded vorn.{} with {} rows ({:.1f} s so far)", coll, total, seconds));
    } else if (now - lastReport >= std::chrono::seconds(2)) {
      say(stdout, fmt::format("seeding vorn.{}: {}/{} rows", coll, written, total));
      lastReport = now;
    }
  };
  if (auto seeded = seedCollections(lease.get(), options); !seeded) return fatal(seeded.error());
  return 0;
}

std::string totalsLine(const WorkCounts& c) {
  // Derived rather than counted: 100 claimed with 80 done, 10 failed, 2 abandoned, 1 lost and 1
  // released leaves 6 held. Errors are not subtracted, as they are not an outcome of a claimed
  // row.
  const int64_t holding = c.claimed - c.done - c.failed - c.abandoned - c.lost - c.released;
  std::string line = fmt::format("claimed={} done={} failed={} abandoned={} holding={}", c.claimed,
                                 c.done, c.failed, c.abandoned, holding);
  if (c.lost > 0) line += fmt::format(" lost={}", c.lost);
  if (c.released > 0) line += fmt::format(" released={}", c.released);
  if (c.errors > 0) line += fmt::format(" errors={}", c.errors);
  return line;
}

int runWork(const WorkCommand& cmd) {
  // Signals are taken synchronously by this thread only: block them before any thread (ours or
  // the driver's) starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A blocked signal stays pending until sigtimedwait collects it, so Ctrl-C while connecting
  // takes effect only once the loop below runs, and a second one during shutdown does not cut it
  // short.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const auto& w = cmd.work;
  auto pool = connect(cmd.uri, static_cast<uint32_t>(w.workers) + 1);
  if (!pool) return fatal(pool.error());

  std::string where;
  for (const auto& c : w.collections) where += (where.empty() ? "vorn." : ", vorn.") + c;
  say(stdout, fmt::format("{} workers on {} (fail {:g}%, abandon {:g}%, hold {}..{} ms); {}",
                          w.workers, where, w.failRate * 100, w.abandonRate * 100,
                          w.minHold.count(), w.maxHold.count(),
                          cmd.duration
                              ? fmt::format("stopping after {:g} s", cmd.duration->count() / 1000.0)
                              : std::string("Ctrl-C stops")));

  // Declared after the pool, so it is destroyed first and its raw pool pointer stays valid
  // throughout.
  Simulation simulation(pool->get(), w, [](std::string_view message) { say(stderr, message); });

  const auto started = Clock::now();
  // Without a duration the deadline is the largest time point, so the loop's std::min picks the
  // next report.
  const auto deadline = cmd.duration ? started + *cmd.duration : Clock::time_point::max();
  auto nextReport = started + cmd.progressEvery;
  std::string reason = "time is up";
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto until = std::min(nextReport, deadline);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    // timespec wants whole seconds and a remainder: 2.5 s becomes 2 and 500,000,000.
    timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                     static_cast<long>(wait.count() % 1'000'000'000)};
    // Returns -1 on timeout or interruption. Both fall through to the clock test, so waking early
    // just starts another wait.
    const int sig = sigtimedwait(&stopSignals, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM) {
      reason = sig == SIGINT ? "interrupted" : "terminated";
      break;
    }
    if (Clock::now() >= nextReport) {
      say(stdout, totalsLine(simulation.counts()));
      // Advances from the planned time, not from now, so printing delays do not add up: 5, 10, 15
      // s.
      nextReport += cmd.progressEvery;
    }
  }
  say(stdout, fmt::format("{}; stopping the workers", reason));
  simulation.stop();
  // Counts are read again after stop() returns, so the last line includes what changed during
  // shutdown.
  say(stdout, "stopped: " + totalsLine(simulation.counts()));
  return 0;
}

// Merges the lambdas' call operators into one overload set for std::visit. A new Command
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket now returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("MONGODB_URI");
  auto command = parseCommandLine(args, env ? std::optional<std::string>(env) : std::nullopt);
  if (!command) {
    fmt::print(stderr, "queue-sim: {}\nRun 'queue-sim --help' for usage.\n", command.error());
    // Usage errors exit with 2, failures while running with 1.
    return 2;
  }
  return std::visit(Overloaded{
                        [](const HelpRequest& help) {
                          fmt::print("{}", help.text);
                          return 0;
                        },
                        [](const SeedCommand& seed) { return runSeed(seed); },
                        [](const WorkCommand& work) { return runWork(work); },
                    },
                    *command);
}
