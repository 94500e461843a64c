// The monitor's entry: start-up in order, then serving until serving fails.

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "access_setup.hpp"
#include "api/app.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/os.hpp"
#include "base/settings.hpp"
#include "base/thread.hpp"
#include "browser.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "options.hpp"
#include "page/page.hpp"
#include "process_text.hpp"
#include "reload.hpp"
#include "store/db.hpp"

using namespace monitor;

int main(int argc, char** argv) {
  // Lines end in a bare newline, as everywhere else: the console streams are not translated.
  os::untranslatedStandardStreams();
  // Everything the program writes is UTF-8.
  consoleUtf8();
  // Large reply bodies go back to the system once freed, rather than staying in a thread's heap.
  os::tuneAllocator();

  // SIGHUP asks for a reload and must never end the process: blocked before any thread starts,
  // so that only the reloader's thread takes it.
  blockReloadSignal();

  // The driver first: it is already loaded and keeps a shared-memory segment that this tidies up,
  // whatever path the process leaves by.
  initDriver();

  // 1. The dashboard template is part of the program: a broken one stops it before anything else.
  auto page = loadIndexTemplate();
  if (!page) fatal(page.error().message);

  // 2. The command line, as UTF-8.
  std::vector<std::string> args = commandLineUtf8(argc, argv);
  const std::string program = args.empty() ? "monitor" : args.front();
  if (!args.empty()) args.erase(args.begin());
  auto parsed = parseOptions(program, args);
  if (parsed.status != ParseStatus::Ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitCode;
  }
  const Options& opts = parsed.options;
  // A command of its own: hash a password for the users file, and nothing else.
  if (opts.HashPassword) return runHashPasswordCommand();

  // 3a. Sign-in, roles and TLS, when configured: a bad users file, token or key stops here.
  auto access = accessConfigFrom(opts);
  if (!access) fatal(access.error().message);
  const bool signIn = !access->users.empty() || !access->proxyHeader.empty();
  auto gate = std::make_shared<AccessGate>(std::move(*access));
  const bool tls = !opts.TlsCert.empty() || !opts.TlsKey.empty();
  std::shared_ptr<ServerTls> serverTls;
  if (tls) {
    serverTls = std::make_shared<ServerTls>(opts.TlsCert, opts.TlsKey);
    if (auto loaded = serverTls->load(); !loaded) fatal(loaded.error().message);
  }

  // 3b. Those files are read again on SIGHUP, or when they change; the reloader lives as long as
  // the process.
  auto* reloader = new Reloader(ReloadSources{opts.Users, opts.MetricsTokenFile, serverTls}, gate);
  reloader->startWatching();

  // 4. The start-up deadline covers the name-service lookups, the connect and the ping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

  // 5. Connect. The connection string holds a password: it is never logged.
  const auto uri = environmentUtf8("MONGODB_URI");
  if (!uri || uri->empty()) {
    fatal(
        "MONGODB_URI is not set: set it to the deployment's connection string, for example "
        "MONGODB_URI='mongodb+srv://USER:PASSWORD@HOST/?retryWrites=true&w=majority&appName=VORN'");
  }
  auto pool = connectPool(*uri);
  if (!pool) fatal(pool.error().message);

  // 6. Ping the primary under the same deadline.
  if (auto ping = pingUntil(**pool, deadline); !ping) fatal(ping.error().message);

  // 7. The state every handler is given (it lives as long as the process), and the server's
  // configuration: the routes with their rules (api/routes.cpp), sign-in, the action log, the
  // names served, TLS and the limits. Connections may use every descriptor the system allows
  // this process; where it refuses, the usual limit only caps them lower.
  const ServerLimits limits = limitsFromEnvironment();
  auto* app = new App(
      std::move(*pool), std::move(*page),
      AppSettings{.coll = opts.Coll,
                  .deltaIdle = std::chrono::milliseconds(
                      positiveSetting("MONITOR_DELTA_IDLE_MS").value_or(kDefaultDeltaIdle.count())),
                  .replyBudgetBytes = limits.replyBudgetBytes,
                  .live = {.interval = std::chrono::milliseconds(
                               positiveSetting("MONITOR_LIVE_INTERVAL_MS").value_or(3000)),
                           .maxQueuedBytes = static_cast<size_t>(
                               positiveSetting("MONITOR_LIVE_QUEUE_BYTES")
                                   .value_or(uint64_t{kMaxQueuedEventBytes}))}});
  ServerConfig config{
      .address = opts.Addr,
      .hooks = {.routes = routes(*app),
                .access = gate->enabled()
                              ? monitor::AccessCheck([gate](Request& r, const Route& route) {
                                  return gate->check(r, route);
                                })
                              : monitor::AccessCheck(),
                .onAction = actionLogger(*app),
                .hosts = ServedHosts(machineHostNames())},
      .tls = serverTls ? std::function<std::shared_ptr<TlsContext>()>(
                             [serverTls] { return serverTls->current(); })
                       : nullptr,
      .limits = limits,
      .replies = &app->replies(),
  };
  if (auto raised = raiseOpenFileLimit(); !raised)
    logLine("cannot raise the open-file limit: " + raised.error().message);
  // 8.-10. Announce the dashboard and open the browser without waiting for it. The listener opens
  // just before the announcement, so that the URL names the port actually bound (the one the
  // system chose for port 0) and is served once it is logged.
  bool announced = false;
  auto withScheme = [&](std::string url) { return tls ? url.replace(0, 4, "https") : url; };
  auto announce = [&](const std::string& url) {
    std::string line = fmt::format("monitor serving {} (coll={})", url, opts.Coll);
    if (signIn && !tls && !isLoopbackListenAddress(opts.Addr))
      line += "; warning: without -tls-cert, passwords cross the network in the clear";
    logLine(line);
    announced = true;
  };
  // 11. Serve; returning means serving failed.
  auto served = serve(std::move(config), [&](unsigned short boundPort) {
    const std::string url = withScheme(dashboardUrl(opts.Addr, boundPort));
    announce(url);
    if (opts.Open) startDetached([url] { openBrowser(url); });
  });
  // A listener that never opened still has its start-up line before the fatal one.
  if (!announced) announce(withScheme(dashboardUrl(opts.Addr)));
  fatal(served ? "http server stopped" : served.error().message);
}
