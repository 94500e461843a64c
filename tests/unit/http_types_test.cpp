/*
 * Checks the building blocks under the dispatcher: cleaning and escaping a path, splitting a
 * request target, reading query values and writing an error reply. Path and query stay in their
 * escaped form while they are split and cleaned; query values are decoded when they are read. Most
 * tests are tables whose rows are independent of each other.
 */
#include "http/types.hpp"

#include <gtest/gtest.h>

namespace monitor {
namespace {

// The result starts with a slash, and ".." at the root is dropped. A final slash survives, but a
// final dot segment doesn't leave one: "/a/b/../" gives "/a/", while "/a/." gives "/a". Three dots
// are an ordinary name.
TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"/api/rows", "/api/rows"},
      {"/api/rows/", "/api/rows/"},
      {"//api/rows", "/api/rows"},
      {"/api//rows", "/api/rows"},
      {"/api/./rows", "/api/rows"},
      {"/api/x/../rows", "/api/rows"},
      {"/../api/rows", "/api/rows"},
      {"/a/..", "/"},
      {"/a/.", "/a"},
      {"/a/b/../", "/a/"},
      {"api/rows", "/api/rows"},
      {"/...", "/..."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
}

// A dropped pair doesn't count as the first value, so "coll=%zz&coll=ok" gives "ok". A missing key
// and an empty value both read as "". "srNo=+42" reads as " 42", because a plus sign has to be
// sent as %2B.
TEST(Query, FirstValueWinsAndPlusIsBlank) {
  Request r;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"coll=student", "coll", "student"},
      {"coll=student&coll=faculty", "coll", "student"},
      {"coll=a+b", "coll", "a b"},
      {"coll=a%2Bb", "coll", "a+b"},
      {"coll=%73tudent", "coll", "student"},
      {"x=1&coll=", "coll", ""},
      {"coll", "coll", ""},
      {"coll=%zz&coll=ok", "coll", "ok"},  // a pair with a bad escape is dropped
      {"coll=a;b&coll=ok", "coll", "ok"},  // so is one holding a semicolon
      {"srNo=+42", "srNo", " 42"},
      {"", "coll", ""},
      {"&&coll=x&&", "coll", "x"},
  };
  for (const auto& [raw, key, want] : cases) {
    SCOPED_TRACE(raw);
    // The same request is reused, so query() must go by the current rawQuery and not by a parse
    // kept from an earlier row.
    r.rawQuery = raw;
    EXPECT_EQ(r.query(key), want);
  }
}

// The two headers describe a reply that the error replaces. A Content-Length of 99 left in place
// would be wrong for the new body of 32 bytes.
TEST(ErrorReply, FormReplacesStaleHeaders) {
  Response w;
  w.setHeader("Content-Length", "99");
  w.setHeader("Content-Type", "application/json");
  writeError(w, 400, "coll must be faculty or student");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "coll must be faculty or student\n");
  // The lower-case name finds the header as well: header names compare without case.
  EXPECT_EQ(w.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header("Content-Length").has_value());
}

TEST(EscapePath, KeepsSafeBytesEscapesOthers) {
  EXPECT_EQ(escapePath("/api/rows"), "/api/rows");
  // Bytes beyond ASCII are escaped one by one, so the two bytes of "é" become two escapes.
  EXPECT_EQ(escapePath("/a b/\xC3\xA9"), "/a%20b/%C3%A9");
  EXPECT_EQ(escapePath("/a?b#c"), "/a%3Fb%23c");
}

TEST(EscapePath, EveryByteAsTheUrlPathEscaperWritesIt) {
  // The bytes a URL path keeps as they are; every other one is written %XX (upper-case hex).
  const std::string kept =
      "$&+,-./0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) {
    // What happens to a percent sign depends on the characters after it, so it can't be tested as
    // a single byte.
    if (b == '%') continue;
    const std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    static constexpr char hex[] = "0123456789ABCDEF";
    // For byte E9 the halves are 14 and 9, which gives "%E9". Byte 0 isn't found in the kept set,
    // since find doesn't look at the string's terminator, and is written "%00".
    const std::string want = kept.find(static_cast<char>(b)) != std::string::npos
                                 ? in
                                 : std::string{'%', hex[b >> 4], hex[b & 15]};
    EXPECT_EQ(escapePath(in), want);
  }
  // The path is still in its escaped form: its escapes are not escaped again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/!'()*", "/x/%21%27%28%29%2A"},
      {"/x/%21/", "/x/%21/"},
      {"/a%2Fb/%25", "/a%2Fb/%25"},
      {"/%e9\xE9", "/%e9%E9"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapePath(in), want);
  }
}

// The query starts at the first "?", so "/a?b?c" has the query "b?c". A "#" has no special meaning
// and stays in the path.
TEST(SplitTarget, PathAndQueryAsTheServerReadsThem) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, rawQuery;
  };
  const std::vector<Case> cases = {
      {"/api/rows?x=1", true, "/api/rows", "x=1"},
      {"/a%2Fb?q=%zz", true, "/a%2Fb", "q=%zz"},  // the query is checked only when it is read
      {"/a?b?c", true, "/a", "b?c"},
      {"/a?", true, "/a", ""},
      {"/a#b", true, "/a#b", ""},
      {"http://example.com", true, "", ""},
      {"http://example.com?x=1", true, "", "x=1"},
      {"HTTPS://EXAMPLE.COM:8080/api/rows?q", true, "/api/rows", "q"},
      {"http://[::1]:80/x", true, "/x", ""},
      {"http://[fe80::1%25eth0]/x", true, "/x", ""},
      {"http://u:p@h/x", true, "/x", ""},
      {"http:/x", true, "/x", ""},
      {"http:///x", true, "/x", ""},
      {"mailto:x?y", true, "", "y"},
      {"a+b.c-d://h/x", true, "/x", ""},
      {"ftp://h:1:2/x", true, "/x", ""},  // two colons are refused for http and https only
      {"", false, "", ""},
      {"*", false, "", ""},
      {"api/rows", false, "", ""},
      {"1a://h/x", false, "", ""},
      {":x", false, "", ""},
      {"/%zz", false, "", ""},
      {"/a%2", false, "", ""},
      {"/a\x7f", false, "", ""},
      {"http://h:x/", false, "", ""},
      {"http://h:1:2/", false, "", ""},
      {"http://[::1", false, "", ""},
      {"http://[::1]x/", false, "", ""},
      {"http://[127.0.0.1]/", false, "", ""},
      {"http://a[::1]/", false, "", ""},
      {"http://ex%41mple/", false, "", ""},
      {"http://ex%zz/", false, "", ""},
      {"http://ex{a/", false, "", ""},
      {"http://u{@h/", false, "", ""},
      {"http://%zz@h/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = splitTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok);
    // A refused target has no parts to compare, and reading an empty optional would be undefined.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
  }
}

}  // namespace
}  // namespace monitor
