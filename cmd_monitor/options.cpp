/*
 * Turns the monitor's command-line arguments into an Options value, or into the text and exit
 * status to end with. parseOptions walks the arguments once from the left and writes values
 * straight into the result's options, which start at their defaults. Bad input goes through
 * failure, which puts the usage text after the error line; a help request carries the usage alone.
 * A new option needs a line in usage as well as a branch or table entry in parseOptions.
 */
#include "options.hpp"

#include <fmt/format.h>
#include <array>

namespace monitor {
namespace {

bool parseBool(std::string_view v, bool& out) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes) {
    // The comma operator stores the value and then returns true: the return value tells whether
    // the word was recognised, not what it means. Case counts, so "tRUE" is refused, and out is
    // then left as it was.
    if (v == y) return out = true, true;
  }
  for (auto n : no) {
    if (v == n) return out = false, true;
  }
  return false;
}

ParseResult failure(std::string_view program, std::string message) {
  ParseResult r;
  r.status = ParseStatus::Error;
  r.exitCode = 2;
  r.output = std::move(message) + "\n" + usage(program);
  return r;
}

}  // namespace

std::string usage(std::string_view program) {
  // Text defaults are read from a fresh Options, so they follow the struct; the default of -open
  // is spelled out below and must be kept in step by hand.
  Options defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  out += "  -addr string\n    \tlisten address (default " + quoteText(defaults.Addr) + ")\n";
  out += "  -coll string\n    \tcollection: " + joinCollectionNames(" | ", " | ") + " (default " +
         quoteText(defaults.Coll) + ")\n";
  out +=
      "  -hash-password\n    \tprint a hash for a users file of a password read from the "
      "terminal, and exit\n";
  out +=
      "  -metrics-token-file string\n    \tfile holding a bearer token that /metrics also takes\n";
  out += "  -open\n    \topen browser automatically (default true)\n";
  out +=
      "  -proxy-from string\n    \tcomma-separated addresses of the proxy that sets "
      "-proxy-header\n";
  out += "  -proxy-header string\n    \theader naming the user, set by an authenticating proxy\n";
  out +=
      "  -proxy-role string\n    \trole of users named by -proxy-header: viewer | operator "
      "(default " +
      quoteText(defaults.ProxyRole) + ")\n";
  out += "  -tls-cert string\n    \tcertificate chain file (PEM): serve HTTPS\n";
  out += "  -tls-key string\n    \tprivate key file (PEM) of -tls-cert\n";
  out += "  -users string\n    \tusers file (name:role:hash lines): sign-in required\n";
  return out;
}

ParseResult parseOptions(std::string_view program, std::span<const std::string> args) {
  ParseResult result;
  Options& opts = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option (or a lone "-") ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Split at the first '=': "-users=a=b" gives the value "a=b". "-addr=" does have a value, the
    // empty string, which replaces the default.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "open" || name == "hash-password") {
      // A bare flag means true, and the next argument is not consumed: in "-open false" the word
      // false ends the options and Open stays true.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return failure(program, fmt::format("invalid boolean value {} for -{}: parse error",
                                            quoteText(value), name));
      }
      (name == "open" ? opts.Open : opts.HashPassword) = v;
      continue;
    }
    std::string* target = name == "addr"                 ? &opts.Addr
                          : name == "coll"               ? &opts.Coll
                          : name == "users"              ? &opts.Users
                          : name == "metrics-token-file" ? &opts.MetricsTokenFile
                          : name == "proxy-header"       ? &opts.ProxyHeader
                          : name == "proxy-role"         ? &opts.ProxyRole
                          : name == "proxy-from"         ? &opts.ProxyFrom
                          : name == "tls-cert"           ? &opts.TlsCert
                          : name == "tls-key"            ? &opts.TlsKey
                                                         : nullptr;
    if (target == nullptr) {
      if (name == "help" || name == "h") {
        result.status = ParseStatus::Help;
        result.exitCode = 0;
        result.output = usage(program);
        return result;
      }
      return failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is taken as it stands, even with a leading dash: "-addr -open" sets Addr
    // to "-open".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return failure(program, fmt::format("flag needs an argument: -{}", name));
      }
      value = args[++i];
    }
    target->assign(value);
  }
  return result;
}

}  // namespace monitor
