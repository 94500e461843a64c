/*
 * Turns the command line's sign-in options into an AccessConfig, and separately turns a typed or
 * piped password into a hash line. Building the config stops at the first problem and returns it
 * as an error, so a caller gets either a complete config or none. Options left empty leave their
 * parts of the config at the defaults. Both paths start libsodium before they load users or hash.
 */
#include "access_setup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "auth/credentials.hpp"
#include "base/os.hpp"

namespace monitor {
namespace {

// Reads one line from standard input, with the terminal's echo off while it is read.
std::optional<std::string> readSecretLine(bool terminal) {
  auto line = os::readLineUnechoed(terminal);
  // Input with CRLF line ends leaves a '\r' here; kept, it would become part of the hashed
  // password.
  if (line && line->ends_with('\r')) line->pop_back();
  return line;
}

}  // namespace

Result<std::string> loadMetricsToken(const std::string& path) {
  auto text = readSmallFile(path, "metrics token file");
  if (!text) return std::unexpected(text.error());
  // The token is the file's first line, without surrounding blanks.
  std::string token = text->substr(0, text->find('\n'));
  // Trailing blanks go first, so a first line of only blanks is already empty here and ends in the
  // error below. " abc \r" becomes " abc", then "abc".
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
    token.pop_back();
  const auto start = token.find_first_not_of(" \t");
  token = start == std::string::npos ? std::string() : token.substr(start);
  if (token.empty())
    return fail(fmt::format("metrics token file {}: the first line is empty", path));
  return token;
}

Result<AccessConfig> accessConfigFrom(const Options& opts) {
  AccessConfig config;
  // ProxyFrom is not counted: given without ProxyHeader it ends in an error below anyway.
  const bool wanted =
      !opts.Users.empty() || !opts.MetricsTokenFile.empty() || !opts.ProxyHeader.empty();
  if (wanted && !initCrypto()) return fail("sign-in: libsodium cannot start");
  if (!opts.Users.empty()) {
    auto users = loadUsersFile(opts.Users);
    if (!users) return std::unexpected(users.error());
    config.users = std::move(*users);
  }
  if (!opts.MetricsTokenFile.empty()) {
    auto token = loadMetricsToken(opts.MetricsTokenFile);
    if (!token) return std::unexpected(token.error());
    config.metricsToken = std::move(*token);
  }
  // Checked even when no proxy header is set, so a misspelt role is always reported.
  const auto role = parseRole(opts.ProxyRole);
  if (!role)
    return fail(
        fmt::format("-proxy-role {} is neither viewer nor operator", quoteText(opts.ProxyRole)));
  if (!opts.ProxyHeader.empty()) {
    auto proxies = TrustedProxies::parse(opts.ProxyFrom);
    if (!proxies) return fail("-proxy-from: " + proxies.error().message);
    if (proxies->empty())
      return fail("-proxy-header needs -proxy-from: the addresses of the proxy that sets it");
    config.proxyHeader = opts.ProxyHeader;
    config.proxyRole = *role;
    config.proxies = std::move(*proxies);
  } else if (!opts.ProxyFrom.empty()) {
    return fail("-proxy-from needs -proxy-header: the header that names the user");
  }
  return config;
}

int runHashPasswordCommand() {
  if (!initCrypto()) {
    std::fputs("libsodium cannot start\n", stderr);
    return 1;
  }
  const bool terminal = os::stdinIsTerminal();
  if (terminal) std::fputs("Password: ", stderr);
  auto password = readSecretLine(terminal);
  if (!password || password->empty()) {
    std::fputs("no password given\n", stderr);
    return 1;
  }
  // Piped input is read once, with no prompts and no second line expected.
  if (terminal) {
    std::fputs("Again: ", stderr);
    auto again = readSecretLine(terminal);
    if (!again || *again != *password) {
      std::fputs("the passwords differ\n", stderr);
      return 1;
    }
  }
  auto hash = hashPassword(*password);
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().message.c_str());
    return 1;
  }
  // Only the hash goes to stdout; prompts and errors use stderr, so redirected output holds just
  // the hash.
  std::fprintf(stdout, "%s\n", hash->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace monitor
