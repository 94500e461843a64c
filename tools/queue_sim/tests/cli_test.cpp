#include "cli.hpp"

#include <gtest/gtest.h>

namespace queue_sim {
namespace {

using namespace std::chrono_literals;

// The arguments start at the subcommand, without a program name. Passing std::nullopt as `env`
// stands for an unset MONGODB_URI.
Result<Command> parse(std::vector<std::string> args,
                      std::optional<std::string> env = "mongodb://e/") {
  return parseCommandLine(args, std::move(env));
}

TEST(CommandLine, SeedForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string uri;
    int64_t rows;
    bool force;
    std::vector<std::string> colls;
  };
  // The rows cover, in order: the defaults; --uri sufficing without an environment value; a single
  // dash and the = form, where only the first = splits, so the URI keeps its "?a=b"; a later
  // --force=false cancelling --force; and a repeated option, where the last value, 6, wins.
  const std::vector<Case> cases = {
      {{"seed"}, "mongodb://e/", "mongodb://e/", 200, false, {"faculty", "student"}},
      {{"seed", "--uri", "mongodb://u/", "--rows", "1000000", "--force"},
       std::nullopt,
       "mongodb://u/",
       1000000,
       true,
       {"faculty", "student"}},
      {{"seed", "--uri=mongodb://u/?a=b", "-rows=3", "--coll", "student"},
       "mongodb://e/",
       "mongodb://u/?a=b",
       3,
       false,
       {"student"}},
      {{"seed", "--force", "--force=false", "--coll=faculty"},
       "mongodb://e/",
       "mongodb://e/",
       200,
       false,
       {"faculty"}},
      {{"seed", "--rows", "5", "--rows", "6"},
       "mongodb://e/",
       "mongodb://e/",
       6,
       false,
       {"faculty", "student"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse(c.args, c.env);
    // Stops the test here on a parse error, since the lines below dereference the result. The
    // remaining cases are then not run.
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::holds_alternative<SeedCommand>(*r));
    const auto& s = std::get<SeedCommand>(*r);
    EXPECT_EQ(s.uri, c.uri);
    EXPECT_EQ(s.seed.rows, c.rows);
    EXPECT_EQ(s.seed.force, c.force);
    EXPECT_EQ(s.seed.collections, c.colls);
  }
}

TEST(CommandLine, WorkDefaultsAndForms) {
  auto defaults = parse({"work"});
  ASSERT_TRUE(defaults) << defaults.error();
  const auto& d = std::get<WorkCommand>(*defaults);
  EXPECT_EQ(d.uri, "mongodb://e/");
  EXPECT_EQ(d.work.collections, (std::vector<std::string>{"faculty", "student"}));
  EXPECT_EQ(d.work.workers, 6);
  EXPECT_DOUBLE_EQ(d.work.failRate, 0.1);
  EXPECT_DOUBLE_EQ(d.work.abandonRate, 0.02);
  EXPECT_EQ(d.work.minHold, 300ms);
  EXPECT_EQ(d.work.maxHold, 3000ms);
  EXPECT_EQ(d.work.idlePoll, 500ms);
  EXPECT_TRUE(d.work.claimTurns);
  EXPECT_FALSE(d.duration.has_value());
  EXPECT_EQ(d.progressEvery, 5000ms);

  auto all = parse({"work",      "--uri",      "mongodb://u/",  "--coll",    "student",
                    "--workers", "12",         "--fail-rate",   "0.25",      "--abandon-rate=0",
                    "--min-ms",  "0",          "--max-ms",      "0",         "--duration",
                    "2.5",       "--progress", "0.5",           "--idle-ms", "50",
                    "--seed",    "9",          "--claim-turns", "false"});
  ASSERT_TRUE(all) << all.error();
  const auto& w = std::get<WorkCommand>(*all);
  EXPECT_EQ(w.uri, "mongodb://u/");
  EXPECT_EQ(w.work.collections, std::vector<std::string>{"student"});
  EXPECT_EQ(w.work.workers, 12);
  EXPECT_DOUBLE_EQ(w.work.failRate, 0.25);
  EXPECT_DOUBLE_EQ(w.work.abandonRate, 0);
  EXPECT_EQ(w.work.minHold, 0ms);
  EXPECT_EQ(w.work.maxHold, 0ms);
  EXPECT_EQ(w.duration, std::optional(2500ms));
  EXPECT_EQ(w.progressEvery, 500ms);
  EXPECT_EQ(w.work.idlePoll, 50ms);
  EXPECT_EQ(w.work.randomSeed, 9u);
  EXPECT_FALSE(w.work.claimTurns);
}

TEST(CommandLine, HelpRequests) {
  // Help is recognised as a subcommand, as a lone option, and after a subcommand or its other
  // options.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"seed", "--help"}, {"work", "--workers", "3", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parse(args, std::nullopt);  // help needs no connection string
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(*r));
    EXPECT_EQ(std::get<HelpRequest>(*r).text, usage());
  }
  EXPECT_NE(usage().find("queue-sim seed"), std::string::npos);
  EXPECT_NE(usage().find("--abandon-rate"), std::string::npos);
}

TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string error;
  };
  const std::string e = "mongodb://e/";
  const std::vector<Case> cases = {
      {{}, e, "missing subcommand: want seed or work"},
      {{"serve"}, e, "unknown subcommand \"serve\": want seed or work"},
      {{"seed"}, std::nullopt, "no connection string: pass --uri or set MONGODB_URI"},
      {{"seed", "--uri="}, std::nullopt, "invalid value \"\" for --uri: want a connection string"},
      {{"seed", "--rows", "0"}, e, "invalid value \"0\" for --rows: want 1..9223372036854775807"},
      {{"seed", "--rows", "12x"}, e, "invalid value \"12x\" for --rows: want an integer"},
      {{"seed", "--rows"}, e, "option --rows needs a value"},
      {{"seed", "--workers", "3"}, e, "unknown option \"--workers\" for seed"},
      {{"seed", "--force=maybe"}, e, "invalid value \"maybe\" for --force: want true or false"},
      {{"seed", "extra"}, e, "unexpected argument \"extra\""},
      {{"work", "--force"}, e, "unknown option \"--force\" for work"},
      {{"work", "--coll", "staff"},
       e,
       "invalid value \"staff\" for --coll: want faculty, student or both"},
      {{"work", "--workers", "0"}, e, "invalid value \"0\" for --workers: want 1..1000"},
      {{"work", "--fail-rate", "1.5"}, e, "invalid value \"1.5\" for --fail-rate: want 0..1"},
      {{"work", "--fail-rate", "nan"}, e, "invalid value \"nan\" for --fail-rate: want a number"},
      {{"work", "--abandon-rate", "-0.1"},
       e,
       "invalid value \"-0.1\" for --abandon-rate: want 0..1"},
      {{"work", "--fail-rate", "0.7", "--abandon-rate", "0.4"},
       e,
       "--fail-rate (0.7) plus --abandon-rate (0.4) exceeds 1"},
      {{"work", "--min-ms", "500", "--max-ms", "100"},
       e,
       "--min-ms (500) is greater than --max-ms (100)"},
      {{"work", "--idle-ms", "0"}, e, "invalid value \"0\" for --idle-ms: want 1..86400000"},
      {{"work", "--duration", "0"},
       e,
       "invalid value \"0\" for --duration: want seconds, at least 0.001"},
      {{"work", "--", "--workers", "2"}, e, "unexpected argument \"--\""},
      {{"work", "--claim-turns", "yes"},
       e,
       "invalid value \"yes\" for --claim-turns: want true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse(c.args, c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace queue_sim
