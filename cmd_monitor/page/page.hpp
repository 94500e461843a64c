#pragma once
// The dashboard template. Its text is a resource compiled into the program; the only value it
// takes is the active collection's name, written where the template says `{{.Coll}}`. A
// placeholder may stand in the document's <title> (escaped as HTML text) or as a whole
// single-quoted string literal in a <script> (escaped for a script string); anywhere else the
// template is refused when parsed. Rendering cannot fail.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace monitor {

class PageTemplate {
 public:
  enum class Context { HtmlText, ScriptString };

  [[nodiscard]] static Result<PageTemplate> parse(std::string_view name, std::string_view text);
  [[nodiscard]] std::string render(std::string_view coll) const;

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

// The parsed dashboard template ("index"); null until `loadIndexTemplate` has run.
extern const PageTemplate* indexTemplate;
// Parses the compiled-in dashboard template into indexTemplate; a broken template is an error.
[[nodiscard]] Result<void> loadIndexTemplate();

// The compiled-in text of the dashboard template.
std::string_view indexHtmlResource();

}  // namespace monitor
