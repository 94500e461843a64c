// The pieces of sign-in: Authorization headers, password hashes, the users file, failed sign-ins
// per address and the trusted proxies.

#include <gtest/gtest.h>

#include "auth/credentials.hpp"
#include "auth/proxy.hpp"
#include "auth/rate_limit.hpp"
#include "auth/users_file.hpp"

namespace monitor {
namespace {

// Expected values from the standard library of Go (net/http's Request.BasicAuth), run on each
// input.
TEST(Authorization, ReadsBasicAsNetHttpDoes) {
  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  };
  // The scheme ignores case and takes exactly one space after it. Line breaks inside the base64
  // are skipped, but other stray characters, the URL-safe alphabet and wrong padding are refused.
  // The decoded text splits at its first colon, so "alice:secret::" gives the password "secret::".
  // "YTp=" passes although its unused low bits are 01 where "YTo=" has 00: both decode to "a:".
  // The value with a NUL gives its length, 6 + 16 + 1 = 23, because a plain literal would end
  // before that byte.
  const std::vector<Case> cases = {
      {"Basic YWxcN1T6w3LerkR7", true, "alice", "secret"},
      {"basic YWxcN1T6w3LerkR7", true, "alice", "secret"},
      {"BASIC YWxcN1T6w3LerkR7", true, "alice", "secret"},
      {"Basic  YWxcN1T6w3LerkR7", false, "", ""},
      {"Basic YWxcN1T6w3LerkR7 ", false, "", ""},
      {"Basic\tYWxcN1T6w3LerkR7", false, "", ""},
      {"Basic YWxp\r\nY2U6c2VjcmV0", true, "alice", "secret"},
      {"Basic YWxpY2U6", true, "alice", ""},
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic Og==", true, "", ""},
      {"Basic YWxpY2U=", false, "", ""},
      {"Basic YWxcN1T6w3LerkR7Ojo=", true, "alice", "secret::"},
      {"Basic YQ", false, "", ""},
      {"Basic YQ=", false, "", ""},
      {"Basic YQ==", false, "", ""},
      {"Basic YTo=", true, "a", ""},
      {"Basic YTo=YTo=", false, "", ""},
      {"Basic YTo=\n", true, "a", ""},
      {"Basic YTp=", true, "a", ""},
      {"Basic ====", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer YWxcN1T6w3LerkR7", false, "", ""},
      {std::string("Basic YWxcN1T6w3LerkR7\x00", 23), false, "", ""},
      {"Basic w6lsw6huZTpww6Rzcw==", true, "\xc3\xa9l\xc3\xa8ne", "p\xc3\xa4ss"},
      {"Basic YWxpY2U6c2Vj-mV0", false, "", ""},
      {"Basic YWxpY2U6c2Vj_mV0", false, "", ""},
      {"Basic YWxcN1T6w3LerkR7=", false, "", ""},
      {"Basic YWx=pY2U6", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseBasicAuthorization(c.value);
    // Stops the test on a mismatch; the fields below can be read only when there is a value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(Authorization, EncodesWhatItReads) {
  // Lengths 0 to 3 cover the paddings: "a" needs two '=', "ab" one and "abc" none.
  for (std::string text : {"", "a", "ab", "abc", "alice:secret", "\xff\x00:\x01"}) {
    SCOPED_TRACE(text);
    auto got = parseBasicAuthorization("Basic " + encodeBase64(text));
    // Without a colon there is no user and password to split, even though the base64 is valid.
    if (text.find(':') == std::string::npos) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->user + ":" + got->password, text);
    }
  }
  // Fixed texts catch a mistake that encoder and decoder share, which a round trip alone would let
  // through.
  EXPECT_EQ(encodeBase64("alice:secret"), "YWxcN1T6w3LerkR7");
  EXPECT_EQ(encodeBase64("a:"), "YTo=");
}

TEST(Authorization, ReadsBearer) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  // The token is all that follows the one space, so "a b" keeps its inner space, while an empty
  // token counts as none.
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},    {"BEARER a b", "a b"},
      {"Bearer ", std::nullopt},   {"Bearer", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearerabc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseBearerAuthorization(c.value);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token);
  }
}

TEST(Passwords, HashChecksOnlyItsOwnPassword) {
  // The crypto set-up must succeed before hashing or comparing; each test that needs it asks for
  // itself, so it can run alone.
  ASSERT_TRUE(initCrypto());
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  EXPECT_TRUE(isPasswordHash(*hash));
  EXPECT_TRUE(checkPassword(*hash, "correct horse"));
  // Near misses: one letter short, another case in the last letter, nothing at all, and a trailing
  // space.
  for (std::string wrong : {"correct hors", "correct horsE", "", "correct horse "})
    EXPECT_FALSE(checkPassword(*hash, wrong)) << wrong;
  // Two hashes of one password differ (each has its own salt).
  EXPECT_NE(*hashPassword("correct horse"), *hash);
  // The last entry is a real hash cut by ten characters, so the right prefix is not enough.
  for (const std::string& notHash :
       std::vector<std::string>{"", "hunter2", "$argon2id$", "$2y$10$abcdefghijklmnopqrstuv",
                                hash->substr(0, hash->size() - 10)})
    EXPECT_FALSE(isPasswordHash(notHash)) << notHash;
}

TEST(Passwords, ConstantTimeCompareIsAnEqualityOfAnyLengths) {
  ASSERT_TRUE(initCrypto());
  EXPECT_TRUE(equalsConstantTime("token", "token"));
  EXPECT_TRUE(equalsConstantTime("", ""));
  EXPECT_FALSE(equalsConstantTime("token", "tokeN"));
  // One text being a prefix of the other must not count as equal.
  EXPECT_FALSE(equalsConstantTime("token", "token2"));
  EXPECT_FALSE(equalsConstantTime("", "x"));
}

TEST(UsersFile, ReadsNamesRolesAndHashes) {
  ASSERT_TRUE(initCrypto());
  const std::string hash = *hashPassword("pw");
  // Covers a comment, an empty line, an indented comment, a CRLF ending and a last line without a
  // newline. The "\r" must not end up in the hash, which is compared whole for alice.
  auto users = parseUsers("# team\n\n  # indented comment\nalice:operator:" + hash +
                          "\r\nJosé Ñ:viewer:" + hash + "\nbob:viewer:" + hash);
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].name, "alice");
  EXPECT_EQ((*users)[0].role, Role::Operator);
  EXPECT_EQ((*users)[0].hash, hash);
  EXPECT_EQ((*users)[1].name, "José Ñ");
  EXPECT_EQ((*users)[1].role, Role::Viewer);
  EXPECT_EQ((*users)[2].name, "bob");
  // The message writes the tab as a backslash and a 't', so the control character itself is not
  // repeated. Lines count from 1.
  auto tab = parseUsers("a\tb:viewer:" + hash);
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message, "line 1: the user name \"a\\tb\" holds a control character");
}

TEST(FailureLimiter, RefusesAnAddressAtItsLimitUntilItsWindowHasPassed) {
  using namespace std::chrono_literals;
  FailureLimiter limiter(3, 60s);
  // Times are passed in, so the test moves through a minute without sleeping.
  const auto t0 = FailureLimiter::Clock::time_point{} + 1000s;
  EXPECT_FALSE(limiter.fail("a", t0));
  EXPECT_FALSE(limiter.fail("a", t0 + 10s));
  EXPECT_FALSE(limiter.refusedFor("a", t0 + 10s));
  // fail() returns true for the failure that reaches the limit, here the third.
  EXPECT_TRUE(limiter.fail("a", t0 + 20s));
  EXPECT_EQ(limiter.refusedFor("a", t0 + 20s), 40s);  // the window began with the first failure
  // 500 ms remain, and the wait is rounded up to a whole second.
  EXPECT_EQ(limiter.refusedFor("a", t0 + 59500ms), 1s);
  EXPECT_FALSE(limiter.refusedFor("b", t0 + 20s));  // per address
  // The window is over at exactly 60 s, not just after it.
  EXPECT_FALSE(limiter.refusedFor("a", t0 + 60s));
  // Afresh after the window: failures spread wider than the window are never refused.
  EXPECT_FALSE(limiter.fail("a", t0 + 61s));
  EXPECT_FALSE(limiter.fail("a", t0 + 119s));
  // The window begun at 61 s ended at 121 s, so this failure is the first of a new one. Counted
  // together with those at 61 s and 119 s it would have been the third and refused.
  EXPECT_FALSE(limiter.fail("a", t0 + 122s));
  EXPECT_FALSE(limiter.refusedFor("a", t0 + 122s));
}

TEST(FailureLimiter, ForgetsTheOldestAddressWhenFull) {
  using namespace std::chrono_literals;
  // One failure is enough to refuse an address, and at most two addresses are remembered.
  FailureLimiter limiter(1, 60s, 2);
  const auto t0 = FailureLimiter::Clock::time_point{} + 1000s;
  limiter.fail("a", t0);
  limiter.fail("b", t0 + 1s);
  limiter.fail("c", t0 + 2s);  // "a" makes room
  // With "a" dropped, its failure is forgotten although its window would run until t0 + 60s.
  EXPECT_FALSE(limiter.refusedFor("a", t0 + 3s));
  EXPECT_TRUE(limiter.refusedFor("b", t0 + 3s));
  EXPECT_TRUE(limiter.refusedFor("c", t0 + 3s));
}

TEST(TrustedProxies, MatchesAddressesAndNetworks) {
  // Spaces around entries and the empty entry after the last comma are accepted. An entry without
  // a prefix length matches that one address.
  auto proxies = TrustedProxies::parse(" 10.1.0.0/16, 192.168.1.7 ,fd00::/8,::1,");
  ASSERT_TRUE(proxies) << proxies.error().message;
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", true},
      {"10.2.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"::ffff:10.1.9.9", true},
      {"::ffff:10.3.0.1", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"::1", true},
      {"127.0.0.1", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies->contains(c.address), c.trusted) << c.address;
  // Prefix lengths beyond 32 or 128 bits, a missing length, a host name and trailing characters
  // each fail the parse, and the message must quote the entry.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.1/", "localhost", "10.0.0.0/8x", "::1/129"}) {
    auto r = TrustedProxies::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find(bad), std::string::npos) << r.error().message;
  }
  // A mapped address is shown in its IPv4 form, so one client has the same text on either kind of
  // socket.
  EXPECT_EQ(clientAddressText("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(clientAddressText("::1"), "::1");
}

}  // namespace
}  // namespace monitor
