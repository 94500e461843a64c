#include "base/facts.hpp"

#include "base/json.hpp"

namespace monitor {

std::string joinCollectionNames(std::string_view separator, std::string_view lastSeparator) {
  std::string out;
  for (size_t i = 0; i < kCollections.size(); ++i) {
    if (i) out += i + 1 == kCollections.size() ? lastSeparator : separator;
    out += kCollections[i].name;
  }
  return out;
}

const std::string& factsJson() {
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
