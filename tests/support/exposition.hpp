#pragma once
// Reads the Prometheus text exposition format into its samples, for checks on /metrics. A series
// is named by its metric name and its labels in name order: `name{a="1",b="2"}` (just `name`
// without labels), whatever order the exposition wrote them in.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The series key of a metric name and labels (sorted here; values escaped as the format does).
inline std::string seriesKey(std::string_view name, Labels labels) {
  std::ranges::sort(labels);
  std::string key(name);
  if (labels.empty()) return key;
  key += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += ',';
    key += labels[i].first + "=\"";
    for (char c : labels[i].second) {
      if (c == '\\' || c == '"') key += '\\';
      if (c == '\n') {
        key += "\\n";
        continue;
      }
      key += c;
    }
    key += '"';
  }
  return key + '}';
}

struct Exposition {
  std::map<std::string, double> samples;  // by series key
  std::vector<std::string> errors;        // lines that could not be read
  std::optional<double> value(std::string_view name, Labels labels = {}) const {
    auto it = samples.find(seriesKey(name, std::move(labels)));
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
  // Every distinct value of `label` among the samples of the metric `name`.
  std::vector<std::string> labelValues(std::string_view name, std::string_view label) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(name) + "{";
    const std::string needle = std::string(label) + "=\"";
    for (const auto& [key, v] : samples) {
      if (!key.starts_with(prefix)) continue;
      // Keys are built by seriesKey from values without quotes of their own in these tests.
      auto at = key.find(needle, prefix.size());
      while (at != std::string::npos && key[at - 1] != '{' && key[at - 1] != ',')
        at = key.find(needle, at + 1);
      if (at == std::string::npos) continue;
      auto start = at + needle.size();
      std::string value = key.substr(start, key.find('"', start) - start);
      if (std::ranges::find(out, value) == out.end()) out.push_back(value);
    }
    std::ranges::sort(out);
    return out;
  }
};

inline Exposition parseExposition(std::string_view text) {
  Exposition out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    std::string name(line.substr(0, i));
    Labels labels;
    bool bad = name.empty();
    if (!bad && i < line.size() && line[i] == '{') {
      ++i;
      while (!bad && i < line.size() && line[i] != '}') {
        auto eq = line.find("=\"", i);
        if (eq == std::string_view::npos) {
          bad = true;
          break;
        }
        std::string label(line.substr(i, eq - i)), value;
        i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        if (i >= line.size()) {
          bad = true;
          break;
        }
        ++i;  // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
        labels.emplace_back(std::move(label), std::move(value));
      }
      if (i >= line.size()) bad = true;
      ++i;  // the closing brace
    }
    if (!bad && (i >= line.size() || line[i] != ' ')) bad = true;
    if (!bad) {
      std::string number(line.substr(i + 1, line.find(' ', i + 1) - i - 1));
      char* end = nullptr;
      double v = std::strtod(number.c_str(), &end);
      if (number.empty() || end != number.c_str() + number.size()) {
        bad = true;
      } else {
        out.samples[seriesKey(name, std::move(labels))] = v;
      }
    }
    if (bad) out.errors.emplace_back(line);
  }
  return out;
}

}  // namespace testing_support
