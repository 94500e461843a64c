/*
 * Pins down the command line: the exact usage text, the accepted spellings of each kind of option,
 * and the message and exit code of each refusal. parseOptions takes the program name apart from
 * the arguments and gives back a status, the options, an exit code and the text to print. The
 * usage constant is shared, because help prints it alone and an error prints it after its first
 * line. The last test covers quoteText, whose escapes have the same form as the quoted values in
 * the boolean errors.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace monitor {
namespace {

// Compared byte for byte, tabs and final newline included. Options stand in alphabetical order,
// and a new or reworded option has to be changed here too, or the usage test and all the help and
// error cases fail.
const std::string kUsage =
    "Usage of ./monitor:\n"
    "  -addr string\n"
    "    \tlisten address (default \":8080\")\n"
    "  -coll string\n"
    "    \tcollection: faculty | student (default \"faculty\")\n"
    "  -hash-password\n"
    "    \tprint a hash for a users file of a password read from the terminal, and exit\n"
    "  -metrics-token-file string\n"
    "    \tfile holding a bearer token that /metrics also takes\n"
    "  -open\n"
    "    \topen browser automatically (default true)\n"
    "  -proxy-from string\n"
    "    \tcomma-separated addresses of the proxy that sets -proxy-header\n"
    "  -proxy-header string\n"
    "    \theader naming the user, set by an authenticating proxy\n"
    "  -proxy-role string\n"
    "    \trole of users named by -proxy-header: viewer | operator (default \"viewer\")\n"
    "  -tls-cert string\n"
    "    \tcertificate chain file (PEM): serve HTTPS\n"
    "  -tls-key string\n"
    "    \tprivate key file (PEM) of -tls-cert\n"
    "  -users string\n"
    "    \tusers file (name:role:hash lines): sign-in required\n";

TEST(Options, UsageIsExact) {
  EXPECT_EQ(usage("./monitor"), kUsage);
}

// One or two dashes mean the same, and a text option takes its value after "=" or as the next
// word. The parser does not check the collection name: "other" and even an empty value come
// through as given.
TEST(Options, ParsesAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, coll;
    bool open;
  };
  // Options end at the first word that is not one, at "--", or at a lone "-"; what follows is
  // ignored, not refused. Only the first "=" splits name from value, so "-coll=a=b" gives "a=b".
  // In "-open=F", "-open=T" the later one wins and Open is true.
  const std::vector<Case> cases = {
      {{}, ":8080", "faculty", true},
      {{"-coll", "student", "-open=false"}, ":8080", "student", false},
      {{"--coll=student", "--addr", "127.0.0.1:9000"}, "127.0.0.1:9000", "student", true},
      // A separate word after a boolean is not its value: it ends the options.
      {{"-open", "false", "-coll", "student"}, ":8080", "faculty", true},
      {{"-open=0"}, ":8080", "faculty", false},
      {{"-open=F", "-open=T"}, ":8080", "faculty", true},
      {{"-open=FALSE"}, ":8080", "faculty", false},
      {{"-open=False"}, ":8080", "faculty", false},
      {{"-open=f"}, ":8080", "faculty", false},
      {{"-open=false", "-open"}, ":8080", "faculty", true},
      {{"-coll", "a", "-coll", "b"}, ":8080", "b", true},  // last wins
      {{"-coll", "other", "positional", "-coll", "x"}, ":8080", "other", true},
      {{"--", "-coll", "student"}, ":8080", "faculty", true},
      {{"-", "-coll", "student"}, ":8080", "faculty", true},
      {{"-coll="}, ":8080", "", true},               // empty value is a value
      {{"-coll", "-open"}, ":8080", "-open", true},  // next word taken whole
      {{"-coll=a=b"}, ":8080", "a=b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parseOptions("./monitor", c.args);
    // Stops this test on failure and shows the parser's own message, since the options would mean
    // little after a refusal.
    ASSERT_EQ(r.status, ParseStatus::Ok) << r.output;
    EXPECT_EQ(r.options.Addr, c.addr);
    EXPECT_EQ(r.options.Coll, c.coll);
    EXPECT_EQ(r.options.Open, c.open);
    EXPECT_EQ(r.output, "");
  }
}

TEST(Options, ParsesSignInAndTlsOptions) {
  // Mixes both spellings on purpose: some values come as the next word, others after "=", with one
  // dash or two. The proxy address list is kept as one string, commas included.
  auto r = parseOptions(
      "./monitor",
      std::vector<std::string>{"-users", "u.txt", "--metrics-token-file=t.txt", "-proxy-header",
                               "X-User", "-proxy-role=operator", "-proxy-from", "10.0.0.1,::1",
                               "-tls-cert", "c.pem", "-tls-key=k.pem", "-hash-password=false"});
  ASSERT_EQ(r.status, ParseStatus::Ok) << r.output;
  EXPECT_EQ(r.options.Users, "u.txt");
  EXPECT_EQ(r.options.MetricsTokenFile, "t.txt");
  EXPECT_EQ(r.options.ProxyHeader, "X-User");
  EXPECT_EQ(r.options.ProxyRole, "operator");
  EXPECT_EQ(r.options.ProxyFrom, "10.0.0.1,::1");
  EXPECT_EQ(r.options.TlsCert, "c.pem");
  EXPECT_EQ(r.options.TlsKey, "k.pem");
  EXPECT_FALSE(r.options.HashPassword);
  // Like -open, -hash-password takes a value only after "=".
  auto h = parseOptions("./monitor", std::vector<std::string>{"-hash-password", "-users", "u"});
  ASSERT_EQ(h.status, ParseStatus::Ok);
  // Had the option taken the next word as its value, "-users" would have been swallowed and Users
  // below would be empty.
  EXPECT_TRUE(h.options.HashPassword);
  EXPECT_EQ(h.options.Users, "u");
  // Nothing given: nothing of it is on.
  auto none = parseOptions("./monitor", std::vector<std::string>{});
  EXPECT_TRUE(none.options.Users.empty() && none.options.ProxyHeader.empty() &&
              none.options.TlsCert.empty() && none.options.MetricsTokenFile.empty());
  // The role has a default even when no proxy header is set, so a filled ProxyRole does not show
  // that a proxy is in use; ProxyHeader does.
  EXPECT_EQ(none.options.ProxyRole, "viewer");
  EXPECT_FALSE(none.options.HashPassword);
}

// Help is not an error: it exits with 0, while every refusal exits with 2. Both put the usage in
// the output.
TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    int exitCode;
    std::string firstLine;  // empty: the output is the usage alone
  };
  // Messages name an option with a single dash however it was typed, and without its value:
  // "--port=9" is reported as "-port". Syntax errors are the exception and repeat the whole word.
  // An empty value is fine for a text option but not for a boolean, so "-open=" is refused. A bad
  // value is quoted with escapes, which keeps a line break in it from splitting the message.
  const std::vector<Case> cases = {
      {{"-h"}, ParseStatus::Help, 0, ""},
      {{"--help"}, ParseStatus::Help, 0, ""},
      {{"-coll", "x", "-help"}, ParseStatus::Help, 0, ""},
      {{"-port", "9"}, ParseStatus::Error, 2, "flag provided but not defined: -port"},
      {{"--port=9"}, ParseStatus::Error, 2, "flag provided but not defined: -port"},
      {{"-coll"}, ParseStatus::Error, 2, "flag needs an argument: -coll"},
      {{"--addr"}, ParseStatus::Error, 2, "flag needs an argument: -addr"},
      {{"-open=maybe"},
       ParseStatus::Error,
       2,
       "invalid boolean value \"maybe\" for -open: parse error"},
      {{"-open=yes"},
       ParseStatus::Error,
       2,
       "invalid boolean value \"yes\" for -open: parse error"},
      {{"-open="}, ParseStatus::Error, 2, "invalid boolean value \"\" for -open: parse error"},
      {{"-hash-password=please"},
       ParseStatus::Error,
       2,
       "invalid boolean value \"please\" for -hash-password: parse error"},
      {{"-users"}, ParseStatus::Error, 2, "flag needs an argument: -users"},
      {{"-open=a\"b\n"},
       ParseStatus::Error,
       2,
       "invalid boolean value \"a\\\"b\\n\" for -open: parse error"},
      {{"---coll"}, ParseStatus::Error, 2, "bad flag syntax: ---coll"},
      {{"-=x"}, ParseStatus::Error, 2, "bad flag syntax: -=x"},
      {{"--=x"}, ParseStatus::Error, 2, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parseOptions("./monitor", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // An empty firstLine adds nothing, not even a newline, so help starts directly with the usage.
    EXPECT_EQ(r.output, c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage);
  }
}

TEST(Options, UsageNamesTheProgramAsInvoked) {
  auto r = parseOptions("/opt/vorn/bin/monitor", std::vector<std::string>{"-h"});
  // The shared constant has "./monitor" built in, so only the first line is compared here.
  EXPECT_TRUE(r.output.starts_with("Usage of /opt/vorn/bin/monitor:\n"));
}

TEST(Options, QuoteTextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"\x01", R"("\x01")"},
      {"\x7F", R"("\x7f")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& [text, quoted] : cases) {
    // The quoted form serves as the trace because the raw text may hold control bytes.
    SCOPED_TRACE(quoted);
    EXPECT_EQ(quoteText(text), quoted);
  }
}

}  // namespace
}  // namespace monitor
