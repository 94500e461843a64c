#pragma once
// Entity tags for JSON replies, so that a client that still holds a reply's body can ask for it
// again with If-None-Match and get 304 Not Modified with no body. The tag is a fast 64-bit hash
// (XXH64, seed 0) of the reply's body, written as 16 lower-case hex digits in quotes; it is
// computed while the body is written. The body of a 200 reply is never changed by it.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

// XXH64 of a byte stream fed in pieces of any size: the digest depends only on the bytes, not on
// how they were cut. Not thread-safe; cheap to copy.
class BodyHash {
 public:
  void update(std::string_view bytes);
  [[nodiscard]] uint64_t digest() const;

 private:
  uint64_t acc_[4] = {0x9E3779B185EBCA87ULL + 0xC2B2AE3D27D4EB4FULL, 0xC2B2AE3D27D4EB4FULL, 0,
                      0 - 0x9E3779B185EBCA87ULL};
  unsigned char buf_[32] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// The strong entity tag of a body with this hash: "\"" + 16 hex digits + "\"".
std::string entityTag(uint64_t hash);

// The tag of the same body sent in a content coding ("gzip", "zstd"): each coding of a body is a
// representation of its own, so its tag differs ("\"<hex>-gzip\"").
std::string codedEntityTag(std::string_view etag, std::string_view coding);

// Whether an If-None-Match value names `etag`: "*" names every tag; tags are compared weakly
// (a leading W/ is ignored), and a tag of the body in a content coding (codedEntityTag) names the
// body too, since its 304 tells the client to use what it holds in that coding. A value that
// cannot be read is read up to where it breaks, so a malformed value is a miss.
bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// Gives a successful reply `w` the tag of its body's hash. If the request's If-None-Match names
// the tag, a GET or HEAD gets 304 Not Modified (with Vary: Accept-Encoding, as the full reply may
// be sent in a coding) and any other method 412 Precondition Failed, each with no body and no
// Content-Type. Replies other than 200 are left as they are.
void applyEntityTag(Response& w, const Request& r, uint64_t bodyHash);

}  // namespace monitor
