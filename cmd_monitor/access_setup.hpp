#pragma once
// Sign-in as the command line configures it: the users file, the metrics token and the trusted
// proxy, read and checked at start-up, and the command that hashes a password.

#include "auth/gate.hpp"
#include "base/error.hpp"
#include "options.hpp"

namespace monitor {

// The access configuration of the options: reads the users file and the token file. Fails with
// the start-up error (the file and line, never a hash or a token).
[[nodiscard]] Result<AccessConfig> accessConfigFrom(const Options& opts);

// The metrics token: the first line of the file, without surrounding blanks. Fails naming the
// file, never the token.
[[nodiscard]] Result<std::string> loadMetricsToken(const std::string& path);

// `monitor -hash-password`: reads a password from the terminal without echoing it (twice, to
// catch a typing error), or one line from standard input when that is no terminal, and prints its
// hash on standard output. Returns the exit status (1 on failure, with the reason on stderr).
int runHashPasswordCommand();

}  // namespace monitor
