// The command-line parser on arbitrary arguments. The input is the argument list, arguments
// separated by NUL bytes. Beyond not crashing, each outcome must be one the parser's contract
// allows: an option's value comes from the arguments, an error is one known line then the usage,
// and quoting always yields printable, valid UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "options.hpp"

namespace {

// True when `value` is an argument itself or the part after the first "=" of one.
bool comesFromArgs(const std::string& value, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == value) return true;
    auto eq = a.find('=');
    if (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

void checkQuoted(std::string_view raw) {
  const std::string q = monitor::quoteText(raw);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  FUZZ_CHECK(fuzz::isValidUtf8(q), q);
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f, q);
  // Printable ASCII without quotes or backslashes is shown as it is.
  bool plain = true;
  for (unsigned char c : raw) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain) FUZZ_CHECK(q == "\"" + std::string(raw) + "\"", q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size() && args.size() < 32;) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }

  const std::string program = "/usr/local/bin/monitor";
  const std::string usage = monitor::usage(program);
  const auto r = monitor::parseOptions(program, args);
  switch (r.status) {
    case monitor::ParseStatus::Ok: {
      FUZZ_CHECK(r.exitCode == 0 && r.output.empty(), r.output);
      const monitor::Options defaults;
      FUZZ_CHECK(r.options.Addr == defaults.Addr || comesFromArgs(r.options.Addr, args),
                 r.options.Addr);
      FUZZ_CHECK(r.options.Coll == defaults.Coll || comesFromArgs(r.options.Coll, args),
                 r.options.Coll);
      // Parsing stops at the first non-option: anything after it changes nothing.
      auto more = args;
      more.push_back("stop");
      more.push_back("-port");
      const auto again = monitor::parseOptions(program, more);
      FUZZ_CHECK(again.status == monitor::ParseStatus::Ok && again.options.Addr == r.options.Addr &&
                     again.options.Coll == r.options.Coll && again.options.Open == r.options.Open,
                 again.output);
      break;
    }
    case monitor::ParseStatus::Help:
      FUZZ_CHECK(r.exitCode == 0 && r.output == usage, r.output);
      break;
    case monitor::ParseStatus::Error: {
      FUZZ_CHECK(r.exitCode == 2, r.output);
      FUZZ_CHECK(r.output.size() > usage.size() && r.output.ends_with("\n" + usage), r.output);
      const std::string line = r.output.substr(0, r.output.size() - usage.size() - 1);
      FUZZ_CHECK(line.starts_with("flag provided but not defined: -") ||
                     line.starts_with("flag needs an argument: -") ||
                     line.starts_with("invalid boolean value \"") ||
                     line.starts_with("bad flag syntax: -"),
                 line);
      break;
    }
  }

  checkQuoted(input);
  return 0;
}
