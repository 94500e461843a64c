/*
 * Checks how page templates are parsed and filled in. parse() gives either a template or an error,
 * and decides there whether each placeholder stands in a place it knows; render() then takes the
 * collection, the nonce and the role, in that order. The escaping follows the place: HTML escapes
 * in the title, JavaScript escapes inside a quoted script string, and none for the facts. The last
 * tests run the same steps on the built-in page.
 */
#include "page/page.hpp"

#include <gtest/gtest.h>

#include "base/facts.hpp"

namespace monitor {
namespace {

TEST(PageTemplate, SubstitutesWithContextualEscaping) {
  auto t = PageTemplate::parse(
      "t", "<title>M — {{.Coll}}</title><script>const c = '{{.Coll}}';</script>");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // Each row holds the collection name, its form in the title and its form in the script. The raw
  // strings hold the escapes as literal characters: a line feed stays as it is in the title but
  // becomes a backslash and an n in the script. The lone byte 0xFF is not valid UTF-8 and passes
  // through both unchanged.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"student", "student", "student"},
      {"x'\"</script><b>&", "x&#39;&#34;&lt;/script&gt;&lt;b&gt;&amp;",
       R"(x\u0027\u0022\u003c\/script\u003e\u003cb\u003e\u0026)"},
      {"a\\b\nc\xE2\x80\xA8"
       "d",
       "a\\b\nc\xE2\x80\xA8"
       "d",
       R"(a\\b\nc\u2028d)"},
      {"\xFF", "\xFF", "\xFF"},
      {"a+b=c\fd", "a&#43;b=c\fd", R"(a\u002bb=c\fd)"},
  };
  for (const auto& [coll, title, script] : cases) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(t->render(coll),
              "<title>M — " + title + "</title><script>const c = '" + script + "';</script>");
  }
}

// Calls the two escaping functions directly, without a template around them.
TEST(PageTemplate, EscapesEveryCharacterClassAsTheTemplateEngine) {
  struct Case {
    std::string value, title, script;
  };
  using namespace std::string_literals;  // the table's values hold NUL bytes
  const std::vector<Case> cases = {
#include "page_escape_table.inc"
  };
  // A table that came in empty or cut short would let the loop pass with little or nothing
  // checked.
  ASSERT_GT(cases.size(), 256u);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(escapeHtmlText(c.value), c.title);
    EXPECT_EQ(escapeScriptString(c.value), c.script);
  }
}

// A misplaced placeholder is refused when the template is parsed, not when it is rendered. The
// spelling counts as well: {{ .Coll }} with spaces is refused. The facts are refused where no
// semicolon follows them and as an argument of a call.
TEST(PageTemplate, RefusesPlaceholdersOutsideKnownPlaces) {
  const std::vector<std::string> broken = {
      "<p>{{.Coll}}</p>",
      "<script>const c = {{.Coll}};</script>",
      "<script>const c = \"{{.Coll}}\";</script>",
      "<title>{{.Other}}</title>",
      "<title>{{ .Coll }}</title>",
      "<a href='{{.Coll}}'>x</a>",
      "<p>{{.Facts}}</p>",
      "<script>const f = {{.Facts}}</script>",
      "<script>f({{.Facts}});</script>",
      "<title>{{.Role}}</title>",
      "<p data-role='{{.Role}}'>x</p>",
      "<script>const r = {{.Role}};</script>",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PageTemplate::parse("t", text).has_value());
  }
}

// The facts are written once, as they are, where a script assigns them; the other placeholders
// around them keep their places.
TEST(PageTemplate, WritesTheFactsIntoTheScript) {
  auto t = PageTemplate::parse(
      "t",
      "<title>{{.Coll}}</title><script nonce=\"{{.Nonce}}\">const F = {{.Facts}}; "
      "const c = '{{.Coll}}';</script>");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->render("a<b", "N"), "<title>a&lt;b</title><script nonce=\"N\">const F = " +
                                       factsJson() + "; const c = 'a\\u003cb';</script>");
}

TEST(PageTemplate, WritesTheRoleAsAScriptString) {
  auto t = PageTemplate::parse("t", "<script>const c = '{{.Coll}}', r = '{{.Role}}';</script>");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->render("faculty", "n", "viewer"),
            "<script>const c = 'faculty', r = 'viewer';</script>");
  // Without a role the string is empty but its quotes remain, so the script is still valid.
  EXPECT_EQ(t->render("faculty"), "<script>const c = 'faculty', r = '';</script>");
  EXPECT_EQ(t->render("faculty", "n", "x'</script>"),
            R"(<script>const c = 'faculty', r = 'x\u0027\u003c\/script\u003e';</script>)");
  // The page itself must assign the role to this constant; the small templates above cannot show
  // that.
  auto page = loadIndexTemplate();
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->render("faculty", "n", "viewer").find("const role = 'viewer';"),
            std::string::npos);
}

TEST(PageTemplate, BuiltInPageParsesAndNamesTheCollection) {
  auto parsed = loadIndexTemplate();
  ASSERT_TRUE(parsed.has_value());
  std::string page = parsed->render("student");
  EXPECT_NE(page.find("<title>VORN Filler Monitor — student</title>"), std::string::npos);
  EXPECT_NE(page.find("'student'"), std::string::npos);
  // No opening braces may remain anywhere, so a placeholder left unfilled in the page is caught
  // here, as is a "{{" within the facts.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find(factsJson()), std::string::npos);
}

}  // namespace
}  // namespace monitor
