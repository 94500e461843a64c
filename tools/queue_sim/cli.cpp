/*
 * Turns the argument words of queue-sim into a seed command, a work command or a help request, or
 * into an error text. After the subcommand is known, one pass over the remaining words splits each
 * option into name and value, checks the value's form and range, and stores it in the options of
 * that subcommand. The first bad word ends the pass, and a repeated option keeps its last value.
 * Checks that need the final values, such as shortest against longest hold, run after the pass, so
 * options may come in any order.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace queue_sim {

namespace {

// One option occurrence: its name without dashes and its value, if written with "=".
struct Word {
  std::string name;
  // Empty and absent differ: "--uri=" holds an empty string here, so the next word is not taken as
  // its value.
  std::optional<std::string> inlineValue;
};

// Returns none for a word that is not an option: the empty string, one without a leading dash, a
// lone "-" or "--".
std::optional<Word> optionWord(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return std::nullopt;
  std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
  // Only the first "=" splits, so a connection string keeps the ones in its own query part:
  // "--uri=a?b=c" gives name "uri" and value "a?b=c".
  if (auto eq = body.find('='); eq != std::string::npos) {
    return Word{body.substr(0, eq), body.substr(eq + 1)};
  }
  return Word{body, std::nullopt};
}

Result<int64_t> parseInteger(const std::string& option, const std::string& text, int64_t min,
                             int64_t max) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so success alone is not enough: "12ms"
  // yields 12 with end short of the text's end. A number too large for int64_t sets ec and gets
  // this message, not the range one below.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(fmt::format("invalid value \"{}\" for --{}: want an integer", text, option));
  }
  if (value < min || value > max) {
    return fail(fmt::format("invalid value \"{}\" for --{}: want {}..{}", text, option, min, max));
  }
  return value;
}

// A number in [min, max]; `range` describes that range in messages.
Result<double> parseNumber(const std::string& option, const std::string& text, double min,
                           double max, std::string_view range) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan". NaN has to be caught here, because both comparisons of
  // the range check are false for it.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return fail(fmt::format("invalid value \"{}\" for --{}: want a number", text, option));
  }
  if (value < min || value > max) {
    return fail(fmt::format("invalid value \"{}\" for --{}: want {}", text, option, range));
  }
  return value;
}

Result<std::vector<std::string>> parseCollections(const std::string& text) {
  if (text == "both") return kQueueCollections;
  if (text == "faculty" || text == "student") return std::vector<std::string>{text};
  return fail(fmt::format("invalid value \"{}\" for --coll: want faculty, student or both", text));
}

Result<bool> parseBool(const std::string& option, const std::string& text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return fail(fmt::format("invalid value \"{}\" for --{}: want true or false", text, option));
}

// Rounds to the nearest millisecond, so 2.5 becomes 2500. The caller's range of 0.001 to 1e9
// seconds gives 1 to 1e12 ms, which fits int64_t and is never zero.
std::chrono::milliseconds secondsToMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

// The defaults and option names are plain text here, not read from the option structs or the lists
// in parseCommandLine, so a change to one has to be repeated in the other.
std::string usage() {
  return R"(Usage:
  queue-sim seed [--uri URI] [--rows N] [--coll faculty|student|both] [--force] [--batch N]
  queue-sim work [--uri URI] [--coll faculty|student|both] [--workers K] [--fail-rate R]
                 [--abandon-rate R] [--min-ms MS] [--max-ms MS] [--duration SECONDS]
                 [--progress SECONDS] [--idle-ms MS] [--seed N] [--claim-turns BOOL]

Simulates the programs around the queue of database "vorn" (collections faculty and student).

seed   fills each collection with N pending rows (_id = srNo = 1..N). Refuses a collection
       that already holds documents unless --force is given, which drops and refills it.
         --rows N            rows per collection (default 200)
         --coll C            which collections (default both)
         --force             drop and refill non-empty collections
         --batch N           rows per bulk write (default 10000)

work   runs K worker nodes that claim pending rows one at a time, hold each for a random
       time and mark it done, failed (with an error text) or leave it in progress as a crashed
       node would. Prints totals every few seconds; stops on SIGINT or SIGTERM, giving back the
       rows it holds, and exits 0.
         --coll C            which collections to work on (default both)
         --workers K         worker nodes (default 6)
         --fail-rate R       share of rows that fail, 0..1 (default 0.1)
         --abandon-rate R    share of rows abandoned in progress, 0..1 (default 0.02)
         --min-ms MS         shortest hold time (default 300)
         --max-ms MS         longest hold time (default 3000)
         --duration SECONDS  stop after this long (default: run until signalled)
         --progress SECONDS  interval of the progress line (default 5)
         --idle-ms MS        poll interval when no row is pending (default 500)
         --seed N            seed of the random draws (default: random)
         --claim-turns BOOL  claims of this process take turns on each collection (default
                             true): needed on FerretDB, whose claims are not atomic; false
                             leaves it to the server (MongoDB, mongo-java-server)

Both take --uri URI, the MongoDB connection string (default: $MONGODB_URI).
)";
}

Result<Command> parseCommandLine(std::span<const std::string> args,
                                 std::optional<std::string> envUri) {
  if (args.empty()) return fail("missing subcommand: want seed or work");
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "--help" || sub == "-help" || sub == "help") {
    return HelpRequest{usage()};
  }
  if (sub != "seed" && sub != "work") {
    return fail(fmt::format("unknown subcommand \"{}\": want seed or work", sub));
  }
  const bool seeding = sub == "seed";
  // Both are built with their defaults, but only the one matching the subcommand is filled and
  // returned.
  SeedCommand seed;
  WorkCommand work;
  std::optional<std::string> uri = std::move(envUri);

  for (size_t i = 1; i < args.size(); ++i) {
    auto word = optionWord(args[i]);
    if (!word) return fail(fmt::format("unexpected argument \"{}\"", args[i]));
    const std::string& name = word->name;
    // Help wins over whatever follows it and needs no connection string, but a bad word before it
    // is still reported as an error.
    if (name == "h" || name == "help") return HelpRequest{usage()};
    // This has to come before the value lookup below, since a bare --force must not consume the
    // next word. Only the "=" form can carry a value: "--force=false" clears the flag, while
    // "--force false" sets it and then fails on "false" as an unexpected argument.
    if (name == "force" && seeding) {
      if (!word->inlineValue) {
        seed.seed.force = true;
        continue;
      }
      auto value = parseBool(name, *word->inlineValue);
      if (!value) return std::unexpected(value.error());
      seed.seed.force = *value;
      continue;
    }
    // A name listed here also needs a branch in apply below; without one its value would be
    // accepted and dropped.
    static const std::vector<std::string> kSeedOptions = {"uri", "coll", "rows", "batch"};
    static const std::vector<std::string> kWorkOptions = {
        "uri",    "coll",    "workers",  "fail-rate", "abandon-rate", "min-ms",
        "max-ms", "idle-ms", "duration", "progress",  "seed",         "claim-turns"};
    const auto& known = seeding ? kSeedOptions : kWorkOptions;
    // Checked before a value is looked for, so a misspelt last option is reported as unknown and
    // not as lacking a value. It also keeps options of the other subcommand away from apply.
    if (std::ranges::find(known, name) == known.end()) {
      return fail(fmt::format("unknown option \"{}\" for {}", args[i], sub));
    }
    // Every other option takes a value: after "=" or as the next word.
    std::string value;
    if (word->inlineValue) {
      value = *word->inlineValue;
    } else if (i + 1 < args.size()) {
      // The next word is taken even if it starts with a dash, so "--seed -5" reaches the range
      // check as -5. Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return fail(fmt::format("option --{} needs a value", name));
    }

    // Stores one checked value. A failed parse returns before the assignment, and the single call
    // below passes its error on.
    auto apply = [&]() -> Result<void> {
      if (name == "uri") {
        if (value.empty()) return fail("invalid value \"\" for --uri: want a connection string");
        uri = value;
      } else if (name == "coll") {
        auto colls = parseCollections(value);
        if (!colls) return std::unexpected(colls.error());
        (seeding ? seed.seed.collections : work.work.collections) = *colls;
      } else if (name == "rows") {
        auto n = parseInteger(name, value, 1, std::numeric_limits<int64_t>::max());
        if (!n) return std::unexpected(n.error());
        seed.seed.rows = *n;
      } else if (name == "batch") {
        auto n = parseInteger(name, value, 1, 100'000);
        if (!n) return std::unexpected(n.error());
        seed.seed.batchSize = static_cast<size_t>(*n);
      } else if (name == "workers") {
        auto n = parseInteger(name, value, 1, 1000);
        if (!n) return std::unexpected(n.error());
        work.work.workers = static_cast<int>(*n);
      } else if ((name == "fail-rate" || name == "abandon-rate")) {
        auto r = parseNumber(name, value, 0, 1, "0..1");
        if (!r) return std::unexpected(r.error());
        (name == "fail-rate" ? work.work.failRate : work.work.abandonRate) = *r;
      } else if ((name == "min-ms" || name == "max-ms" || name == "idle-ms")) {
        // Hold times may be 0, but the idle poll must be at least 1 ms. The upper limit is one
        // day: 24 * 3600 * 1000 ms.
        auto n = parseInteger(name, value, name == "idle-ms" ? 1 : 0, 86'400'000);
        if (!n) return std::unexpected(n.error());
        auto ms = std::chrono::milliseconds(*n);
        (name == "min-ms"   ? work.work.minHold
         : name == "max-ms" ? work.work.maxHold
                            : work.work.idlePoll) = ms;
      } else if ((name == "duration" || name == "progress")) {
        auto s = parseNumber(name, value, 0.001, 1e9, "seconds, at least 0.001");
        if (!s) return std::unexpected(s.error());
        if (name == "duration") {
          work.duration = secondsToMillis(*s);
        } else {
          work.progressEvery = secondsToMillis(*s);
        }
      } else if (name == "claim-turns") {
        auto b = parseBool(name, value);
        if (!b) return std::unexpected(b.error());
        work.work.claimTurns = *b;
      } else if (name == "seed") {
        // Parsed as signed, so the largest seed is the int64_t maximum; the lower bound of 0 keeps
        // the cast to uint64_t from changing the value.
        auto n = parseInteger(name, value, 0, std::numeric_limits<int64_t>::max());
        if (!n) return std::unexpected(n.error());
        work.work.randomSeed = static_cast<uint64_t>(*n);
      }
      return {};
    };
    if (auto applied = apply(); !applied) return std::unexpected(applied.error());
  }

  // Also catches a MONGODB_URI that is set but empty; an empty --uri was already refused in apply.
  if (!uri || uri->empty()) return fail("no connection string: pass --uri or set MONGODB_URI");
  if (seeding) {
    seed.uri = *uri;
    return seed;
  }
  // An option left out takes part with its default: "--min-ms 4000" alone fails against the
  // documented longest hold of 3000. Equal values pass.
  if (work.work.minHold > work.work.maxHold) {
    return fail(fmt::format("--min-ms ({}) is greater than --max-ms ({})",
                            work.work.minHold.count(), work.work.maxHold.count()));
  }
  // Each rate was checked alone, but the two are shares of the same rows. 0.5 and 0.5 pass;
  // "--fail-rate 0.99" alone fails, as the documented abandon rate of 0.02 brings the sum to 1.01.
  if (work.work.failRate + work.work.abandonRate > 1.0) {
    return fail(fmt::format("--fail-rate ({}) plus --abandon-rate ({}) exceeds 1",
                            work.work.failRate, work.work.abandonRate));
  }
  work.uri = *uri;
  return work;
}

}  // namespace queue_sim
