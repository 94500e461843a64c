/*
 * Keeps a list of sources, each some paths with a function that loads them, and runs that function
 * again on a signal or when the files' stamps change. The constructor fills the list; afterwards
 * the reload methods walk it under one mutex, so loads do not overlap. The loaders and the watcher
 * thread hold a plain this, so a Reloader being watched must live as long as the process.
 */
#include "reload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "access_setup.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/thread.hpp"
#include "http/tls.hpp"

namespace monitor {

void blockReloadSignal() {
  os::blockHangup();
}

Reloader::Reloader(ReloadSources sources, std::shared_ptr<AccessGate> gate)
    : gate_(std::move(gate)) {
  if (!sources.usersFile.empty() && gate_) {
    sources_.push_back(Source{
        {sources.usersFile}, [this, path = sources.usersFile] {
          auto users = loadUsersFile(path);
          if (!users) {
            logLine(fmt::format("reload: {}; the users in force stay", users.error().message));
            return;
          }
          // Counted before the move, which may leave the list empty.
          const size_t n = users->size();
          gate_->replaceUsers(std::move(*users));
          logLine(
              fmt::format("reload: users file {}: {} user{} in force", path, n, n == 1 ? "" : "s"));
        }});
  }
  if (!sources.metricsTokenFile.empty() && gate_) {
    sources_.push_back(Source{
        {sources.metricsTokenFile}, [this, path = sources.metricsTokenFile] {
          auto token = loadMetricsToken(path);
          if (!token) {
            logLine(fmt::format("reload: {}; the token in force stays", token.error().message));
            return;
          }
          gate_->replaceMetricsToken(std::move(*token));
          logLine(fmt::format("reload: metrics token file {}: in force", path));
        }});
  }
  if (sources.tls) {
    sources_.push_back(
        Source{{sources.tls->certFile(), sources.tls->keyFile()}, [tls = sources.tls] {
                 const std::string& cert = tls->certFile();
                 const std::string& key = tls->keyFile();
                 if (auto loaded = tls->load(); !loaded) {
                   logLine(fmt::format("reload: {}; the certificate in force stays",
                                       loaded.error().message));
                   return;
                 }
                 logLine(
                     fmt::format("reload: TLS certificate {} and key {}: in force for new "
                                 "connections",
                                 cert, key));
               }});
  }
  // Taken last, once every source is listed, so the first look compares against real stamps.
  for (auto& s : sources_) s.loaded = stampOf(s);
}

Reloader::Stamp Reloader::stampOf(const Source& s) {
  Stamp stamp;
  for (const auto& path : s.paths) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    // A file that cannot be read still gets a comparable stamp, so its disappearance and its
    // return both count as changes.
    const int64_t ticks = ec ? -1 : static_cast<int64_t>(time.time_since_epoch().count());
    const uintmax_t size = std::filesystem::file_size(path, ec);
    stamp.parts.emplace_back(ticks, ec ? static_cast<uintmax_t>(-1) : size);
  }
  return stamp;
}

void Reloader::reload(Source& s) {
  // Stamped before loading: a write during the load then differs from this stamp and is noticed at
  // a later look. A failed load keeps the stamp too, so a bad file is not retried until it
  // changes.
  s.loaded = stampOf(s);
  s.seen.reset();
  s.load();
}

void Reloader::reloadAll() {
  std::lock_guard lock(mutex_);
  if (sources_.empty()) logLine("reload: no users, token or certificate file to read again");
  for (auto& s : sources_) reload(s);
}

void Reloader::reloadChanged() {
  std::lock_guard lock(mutex_);
  for (auto& s : sources_) {
    // With A loaded and looks finding B, C, C, only the third look reloads. Going back to A in
    // between drops the pending change.
    const Stamp now = stampOf(s);
    if (now == s.loaded) {
      s.seen.reset();
    } else if (s.seen && *s.seen == now) {
      reload(s);
    } else {
      s.seen = now;
    }
  }
}

void Reloader::startWatching() {
  startDetached([this] {
    constexpr auto kLookEvery = std::chrono::seconds(1);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      // Without SIGHUP (Windows) this waits the whole second: the files are looked at each time.
      if (os::awaitHangup(kLookEvery)) {
        logLine("reload: SIGHUP: reading the users, token and certificate files again");
        reloadAll();
      }
      // A signal can end the wait early; this check keeps looks at least a second apart, which the
      // wait for an unchanged file relies on.
      if (const auto now = std::chrono::steady_clock::now(); now - last >= kLookEvery) {
        last = now;
        reloadChanged();
      }
    }
  });
}

}  // namespace monitor
