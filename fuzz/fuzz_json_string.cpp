// The JSON string writer on arbitrary bytes: the output is always one strict JSON string, safe to
// embed in HTML (no raw "<", ">", "&", U+2028 or U+2029), and reading it back gives the input
// exactly when the input is valid UTF-8, else the input with each invalid byte as U+FFFD.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_support.hpp"

namespace {

// The input with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = fuzz::utf8SequenceAt(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Appending keeps what the buffer held.
  std::string out = "[1,";
  monitor::json::appendString(out, in);
  FUZZ_CHECK(out.starts_with("[1,\""), out);
  const std::string written = out.substr(3);

  fuzz::JsonReader reader(written);
  std::string decoded;
  FUZZ_CHECK(reader.string(decoded) && reader.position() == written.size(), written);
  out.push_back(']');
  FUZZ_CHECK(fuzz::isJsonDocument(out), out);

  for (char c : written) FUZZ_CHECK(c != '<' && c != '>' && c != '&', written);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos &&
                 written.find("\xE2\x80\xA9") == std::string::npos,
             written);

  if (fuzz::isValidUtf8(in)) {
    FUZZ_CHECK(decoded == in, written);
  } else {
    FUZZ_CHECK(decoded == replaceInvalid(in), written);
  }
  return 0;
}
