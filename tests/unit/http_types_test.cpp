#include "http_types.hpp"

#include <gtest/gtest.h>

namespace monitor {
namespace {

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
      {"coll=%zz&coll=ok", "coll", "ok"},   // a pair with a bad escape is dropped
      {"coll=a;b&coll=ok", "coll", "ok"},   // so is one holding a semicolon
      {"srNo=+42", "srNo", " 42"},
      {"", "coll", ""},
      {"&&coll=x&&", "coll", "x"},
  };
  for (const auto& [raw, key, want] : cases) {
    SCOPED_TRACE(raw);
    r.rawQuery = raw;
    EXPECT_EQ(r.query(key), want);
  }
}

TEST(ErrorReply, FormReplacesStaleHeaders) {
  Response w;
  w.setHeader("Content-Length", "99");
  w.setHeader("Content-Type", "application/json");
  writeError(w, 400, "coll must be faculty or student");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "coll must be faculty or student\n");
  EXPECT_EQ(w.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header("Content-Length").has_value());
}

TEST(EscapePath, KeepsSafeBytesEscapesOthers) {
  EXPECT_EQ(escapePath("/api/rows"), "/api/rows");
  EXPECT_EQ(escapePath("/a b/\xC3\xA9"), "/a%20b/%C3%A9");
  EXPECT_EQ(escapePath("/a?b#c"), "/a%3Fb%23c");
}

}  // namespace
}  // namespace monitor
