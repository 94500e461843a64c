#pragma once
// The command line of queue-sim: two subcommands, `seed` and `work`, with options written as
// `--name value` or `--name=value` (one leading dash is accepted too). Parsing is pure: it neither
// prints nor exits; the caller shows the help text or the error and picks the exit status.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "mongo.hpp"
#include "seed.hpp"
#include "worker.hpp"

namespace queue_sim {

struct SeedCommand {
  std::string uri;
  SeedOptions seed;
};

struct WorkCommand {
  std::string uri;
  WorkOptions work;
  std::optional<std::chrono::milliseconds> duration;  // none: until SIGINT or SIGTERM
  std::chrono::milliseconds progressEvery{5000};
};

struct HelpRequest {
  std::string text;
};

using Command = std::variant<SeedCommand, WorkCommand, HelpRequest>;

// The help text, also shown after a usage error.
std::string usage();

// Parses the words after the program name. `envUri` (the MONGODB_URI variable, when set) is the
// default of --uri. Fails with a one-line message naming the offending word or option.
[[nodiscard]] Result<Command> parseCommandLine(std::span<const std::string> args,
                                               std::optional<std::string> envUri);

}  // namespace queue_sim
