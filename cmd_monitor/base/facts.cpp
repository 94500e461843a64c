/*
 * Turns the constant tables of collections, statuses and row fields into text: a joined list of
 * names for messages, and one JSON object for the dashboard's script. Names, labels and keys pass
 * through json::appendString, which quotes and escapes them, while the punctuation around them is
 * written by hand.
 */
#include "base/facts.hpp"

#include "base/json.hpp"
#include "base/row_fields.hpp"

namespace monitor {

namespace {
// How the dashboard names the kinds of row fields.
constexpr std::string_view kRowFieldKindInt = "int";
constexpr std::string_view kRowFieldKindText = "text";
constexpr std::string_view kRowFieldKindTime = "time";
}  // namespace

std::string joinCollectionNames(std::string_view separator, std::string_view lastSeparator) {
  std::string out;
  for (size_t i = 0; i < kCollections.size(); ++i) {
    // Only the final name gets `lastSeparator`: with two names, i = 1 is already the last, so
    // `separator` goes unused.
    if (i) out += i + 1 == kCollections.size() ? lastSeparator : separator;
    out += kCollections[i].name;
  }
  return out;
}

const std::string& factsJson() {
  // Built on the first call, which is thread-safe for a function-local static; later calls return
  // the same string.
  static const std::string text = [] {
    std::string out = R"({"collections":[)";
    for (size_t i = 0; i < kCollections.size(); ++i) {
      const auto& c = kCollections[i];
      if (i) out += ',';
      out += R"({"name":)";
      json::appendString(out, c.name);
      out += R"(,"label":)";
      json::appendString(out, c.label);
      out += R"(,"key":)";
      json::appendString(out, c.key);
      out += '}';
    }
    out += R"(],"statuses":[)";
    for (size_t i = 0; i < kStatuses.size(); ++i) {
      const auto& s = kStatuses[i];
      if (i) out += ',';
      out += R"({"name":)";
      json::appendString(out, s.name);
      out += R"(,"label":)";
      json::appendString(out, s.label);
      out += R"(,"role":)";
      json::appendString(out, roleName(s.role));
      out += '}';
    }
    out += R"(],"rowFields":[)";
    bool first = true;
    const auto field = [&](std::string_view kind, std::string_view key) {
      if (!first) out += ',';
      first = false;
      out += R"({"key":)";
      json::appendString(out, key);
      out += R"(,"kind":)";
      json::appendString(out, kind);
      out += '}';
    };
// Pastes the entry's kind onto kRowFieldKind, so Int selects kRowFieldKindInt; a kind without such
// a constant does not compile.
#define MONITOR_ROW_FACT(kind, name, key) field(kRowFieldKind##kind, key);
    MONITOR_ROW_FIELDS(MONITOR_ROW_FACT)
#undef MONITOR_ROW_FACT
    out += R"(],"staleMinutes":)";
    json::appendInt(out, kStaleClaimMinutes);
    out += R"(,"pollMs":)";
    json::appendInt(out, kPollInterval.count());
    out += '}';
    return out;
  }();
  return text;
}

}  // namespace monitor
