#pragma once
// The dashboard template. Its text is a resource compiled into the program; it takes two values:
// the active collection's name, written where the template says `{{.Coll}}`, and the reply's
// script and style nonce, written where it says `{{.Nonce}}`. `{{.Coll}}` may stand in the
// document's <title> (escaped as HTML text) or as a whole single-quoted string literal in a
// <script> (escaped for a script string); `{{.Nonce}}` only as a whole nonce="..." attribute value
// (escaped as HTML text). `{{.Role}}`, the role the reader signed in with ("viewer", "operator",
// or empty when no one signs in), stands only as a whole single-quoted script string.
// `{{.Facts}}` stands for the queue's facts (factsJson in base/facts.hpp), the same for every
// reply: only in a <script>, as "= {{.Facts}};". Anywhere else a placeholder makes the template
// refused when parsed.
// Rendering cannot fail.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace monitor {

class PageTemplate {
 public:
  enum class Context { HtmlText, ScriptString, Nonce, RoleString };

  [[nodiscard]] static Result<PageTemplate> parse(std::string_view name, std::string_view text);
  [[nodiscard]] std::string render(std::string_view coll, std::string_view nonce = {},
                                   std::string_view role = {}) const;

 private:
  struct Segment {
    std::string literal;  // text before the placeholder
    Context context;      // how the value after it is escaped
  };
  std::vector<Segment> segments_;
  std::string tail_;
};

std::string escapeHtmlText(std::string_view text);
std::string escapeScriptString(std::string_view text);

// The compiled-in dashboard template ("index"), parsed; a broken template is an error.
[[nodiscard]] Result<PageTemplate> loadIndexTemplate();

// A fresh nonce for a Content-Security-Policy: 18 random bytes in URL-safe base64 (24 characters).
std::string makeNonce();

// The compiled-in text of the dashboard template.
std::string_view indexHtmlResource();

}  // namespace monitor
