#pragma once
// Command-line options of the monitor, parsed with the usual single/double-dash flag rules:
// "-name value", "-name=value", "--name" alike; booleans only take a value after "=";
// the last occurrence wins; parsing stops at the first non-option argument or after "--".

#include <span>
#include <string>
#include <string_view>

#include "base/facts.hpp"
#include "base/quote.hpp"

namespace monitor {

struct Options {
  std::string Addr = ":8080";
  std::string Coll{kDefaultCollection};
  bool Open = true;
  // Sign-in, roles and TLS; all off when empty.
  std::string Users;             // users file: name:role:hash per line
  std::string MetricsTokenFile;  // a bearer token /metrics also takes
  std::string ProxyHeader;       // header naming the user, set by an authenticating proxy
  std::string ProxyRole = "viewer";
  std::string ProxyFrom;  // comma-separated addresses or networks of the proxy
  std::string TlsCert;    // PEM certificate chain and key: serve HTTPS
  std::string TlsKey;
  bool HashPassword = false;  // print a hash for a password read from the terminal, then exit
};

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  Options options;
  // What the parser has to say on standard error (empty for Ok): the usage after a help request,
  // or the error line followed by the usage.
  std::string output;
  // The exit status that goes with `status`: 0 for Help, 2 for Error.
  int exitCode = 0;
};

// Parses the arguments after the program name. `program` is the program's path as invoked and
// appears in the usage text. Pure function; no output is written.
ParseResult parseOptions(std::string_view program, std::span<const std::string> args);

// The usage text, ending in a newline.
std::string usage(std::string_view program);

}  // namespace monitor
