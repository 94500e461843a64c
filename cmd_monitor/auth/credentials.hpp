#pragma once
// Credentials as a request carries them, and password hashes. Parsing is pure and never fails
// loudly: a malformed header is simply no credentials. Hashing and checking use libsodium's
// Argon2id (crypto_pwhash_str); `initCrypto` must have run first. Every function is thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace monitor {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Readies libsodium; false when it cannot run (no source of randomness). Safe to call again.
[[nodiscard]] bool initCrypto();

// Reads an Authorization header's value in the Basic scheme: "Basic " (the scheme's name in any
// case, one blank) then standard base64 with padding (line breaks in it are skipped) of
// "user:password", split at the first colon. Nothing for any other value.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value);

// The token of an Authorization header's value in the Bearer scheme ("Bearer " in any case, then
// the token, which must not be empty); nothing for any other value.
std::optional<std::string_view> parseBearerAuthorization(std::string_view value);

// Base64 (standard alphabet, padded) of the text, as a Basic header carries it.
std::string encodeBase64(std::string_view bytes);

// An Argon2id hash of the password with libsodium's interactive limits, in the text form that
// crypto_pwhash_str writes ("$argon2id$v=19$m=65536,t=2,p=1$..."). Fails only when memory is short.
[[nodiscard]] Result<std::string> hashPassword(std::string_view password);

// True when `hash` has the text form of a hash that checkPassword can check.
[[nodiscard]] bool isPasswordHash(std::string_view hash);

// True when the password is the one `hash` was made from; time depends on the hash's own limits,
// not on where the password differs.
[[nodiscard]] bool checkPassword(const std::string& hash, std::string_view password);

// Compares two texts in time that depends on neither's contents (their lengths included): both
// are hashed with a key of this process and the hashes compared in constant time.
[[nodiscard]] bool equalsConstantTime(std::string_view a, std::string_view b);

}  // namespace monitor
