#pragma once
// A fresh monitor state for one test case: no database (every database call fails), the real
// dashboard template, and the server hooks main would give for it.

#include <memory>
#include <string>

#include "api/app.hpp"
#include "page/page.hpp"

namespace monitor {

inline std::unique_ptr<App> makeTestApp(std::string coll = "faculty") {
  auto page = loadIndexTemplate();
  if (!page) return nullptr;
  return std::make_unique<App>(nullptr, std::move(*page), AppSettings{.coll = std::move(coll)});
}

inline ServerHooks testHooks(App& app) {
  ServerHooks hooks;
  hooks.routes = routes(app);
  hooks.onAction = actionLogger(app);
  hooks.hosts = ServedHosts(machineHostNames());
  return hooks;
}

}  // namespace monitor
