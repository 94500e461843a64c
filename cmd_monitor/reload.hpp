#pragma once
// Reloading, while serving, what sign-in and HTTPS read from files at start: the users file, the
// metrics token file, and the TLS certificate and key. A reload reads each file again and puts
// what it holds in force for the next request (the next connection, for TLS); a file that cannot
// be used leaves the one in force as it was, and the log says why, naming the file and the line
// but never a hash, a token or a key.
//
// Two things start a reload. SIGHUP (not on Windows) reloads every file at once. And every second
// the files' times, sizes and contents (these files are small) are looked at: a file that changed,
// then stayed the same for one more look (so that a file still being written is not read
// half-way), is reloaded on its own.
// SIGHUP never ends the process. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/gate.hpp"
#include "http/tls.hpp"

namespace monitor {

struct ReloadSources {
  std::string usersFile;  // each empty where not configured
  std::string metricsTokenFile;
  std::shared_ptr<ServerTls> tls;  // null without HTTPS
};

// Blocks SIGHUP for the calling thread and every thread it starts from then on, so that only the
// watcher takes it. Call first in main, before any thread starts. Nothing on Windows.
void blockReloadSignal();

class Reloader {
 public:
  // `gate` (may be null when no sign-in is configured) takes the new users and token. The files'
  // current times and sizes count as already loaded.
  Reloader(ReloadSources sources, std::shared_ptr<AccessGate> gate);
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Reloads every configured file now, logging each outcome.
  void reloadAll();
  // Reloads each file that changed since it was last read and has not changed since the last call.
  void reloadChanged();
  // Starts the watcher thread (SIGHUP and the look every second); it runs as long as the process.
  void startWatching();

 private:
  // What one file (or the certificate and key, as a pair) was when last read, and what it was at
  // the last look when that differed.
  struct Stamp {
    struct Part {
      int64_t time = -1;   // modification time, -1 when the file cannot be read
      uintmax_t size = 0;  // bytes
      size_t hash = 0;     // of the contents: a file's time may have a second's resolution
      bool operator==(const Part&) const = default;
    };
    std::vector<Part> parts;  // per file
    bool operator==(const Stamp&) const = default;
  };
  struct Source {
    Source(std::vector<std::string> files, std::function<void()> reader)
        : paths(std::move(files)), load(std::move(reader)) {}
    std::vector<std::string> paths;
    std::function<void()> load;  // reads the files and puts them in force, or logs why not
    Stamp loaded;
    std::optional<Stamp> seen;
  };
  static Stamp stampOf(const Source& s);
  void reload(Source& s);

  std::mutex mutex_;
  std::shared_ptr<AccessGate> gate_;
  std::vector<Source> sources_;
};

}  // namespace monitor
