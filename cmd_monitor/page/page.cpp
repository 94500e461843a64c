/*
 * Cuts the page template into literal pieces and typed gaps once, then builds each reply by
 * joining the pieces with escaped values. The parser goes from one "{{" to the next, checks the
 * text around it and records which escaping the gap needs; rendering trusts that record and checks
 * nothing itself. The accepted positions and the escaping functions therefore depend on each
 * other: a new position needs a context whose escaping suits it. Rendering changes no member.
 */
#include "page/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "base/facts.hpp"
#include "base/utf8.hpp"

namespace monitor {

namespace {
constexpr std::string_view kPlaceholder = "{{.Coll}}";
constexpr std::string_view kNoncePlaceholder = "{{.Nonce}}";
constexpr std::string_view kRolePlaceholder = "{{.Role}}";
constexpr std::string_view kNonceAttribute = "nonce=\"";
constexpr std::string_view kFactsPlaceholder = "{{.Facts}}";

// Whether `pos` lies between an opening tag `open` and its closing tag, searching backwards.
bool inside(std::string_view text, size_t pos, std::string_view open, std::string_view close) {
  // The nearest opening tag at or before pos decides, and the first closing tag after it must lie
  // beyond pos. In "<title>a</title>{{" the closing tag comes first, so the answer is false. An
  // element that is never closed counts as reaching to the end.
  auto o = text.rfind(open, pos);
  if (o == std::string_view::npos) return false;
  auto c = text.find(close, o);
  return c == std::string_view::npos || c > pos;
}
}  // namespace

Result<PageTemplate> PageTemplate::parse(std::string_view name, std::string_view text) {
  PageTemplate t;
  std::string literal;  // literal text before the current piece, facts included
  size_t start = 0;
  for (;;) {
    size_t open = text.find("{{", start);
    if (open == std::string_view::npos) break;
    if (text.substr(open, kFactsPlaceholder.size()) == kFactsPlaceholder) {
      // The facts are the same for every reply: written once, here.
      const size_t after = open + kFactsPlaceholder.size();
      // The order matters: inside() being true means a whole "<script" stands before open, so open
      // - 2 cannot wrap around.
      if (!inside(text, open, "<script", "</script>") || text.substr(open - 2, 2) != "= " ||
          after >= text.size() || text[after] != ';') {
        size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
        return fail(fmt::format("template: {}:{}: {} must stand in a script as \"= {};\"", name,
                                line, kFactsPlaceholder, kFactsPlaceholder));
      }
      literal += text.substr(start, open - start);
      // No segment is pushed for the facts. They join the pending literal, so "a=
      // {{.Facts}};b{{.Coll}}" gives one segment whose literal runs from "a" through the facts to
      // "b".
      literal += factsJson();
      start = after;
      continue;
    }
    const bool nonce = text.substr(open, kNoncePlaceholder.size()) == kNoncePlaceholder;
    const bool role = text.substr(open, kRolePlaceholder.size()) == kRolePlaceholder;
    // substr clamps at the end of the text, so a cut-off "{{.Co" compares unequal and is refused
    // here instead of being read past its end.
    if (!nonce && !role && text.substr(open, kPlaceholder.size()) != kPlaceholder) {
      size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
      return fail(fmt::format("template: {}:{}: unknown action; only {}, {}, {} and {} are defined",
                              name, line, kPlaceholder, kNoncePlaceholder, kRolePlaceholder,
                              kFactsPlaceholder));
    }
    size_t after = open + (nonce  ? kNoncePlaceholder
                           : role ? kRolePlaceholder
                                  : kPlaceholder)
                              .size();
    Context ctx;
    if (role) {
      // The role only ever stands as a whole script string.
      if (!(inside(text, open, "<script", "</script>") && open > 0 && text[open - 1] == '\'' &&
            after < text.size() && text[after] == '\'')) {
        size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
        return fail(fmt::format("template: {}:{}: {} must stand as a whole '...' script string",
                                name, line, kRolePlaceholder));
      }
      ctx = Context::RoleString;
    } else if (nonce) {
      // The length test must come first: with a smaller open the subtraction would wrap and substr
      // would throw. Since the constant ends in a quote and a quote must follow, the nonce is the
      // entire attribute value.
      if (open < kNonceAttribute.size() ||
          text.substr(open - kNonceAttribute.size(), kNonceAttribute.size()) != kNonceAttribute ||
          after >= text.size() || text[after] != '"') {
        size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
        return fail(fmt::format("template: {}:{}: {} must stand as a whole nonce=\"...\" value",
                                name, line, kNoncePlaceholder));
      }
      // The title is tried before the script, and a collection name in any other place is refused,
      // because no escaping is defined for it there.
      ctx = Context::Nonce;
    } else if (inside(text, open, "<title>", "</title>")) {
      ctx = Context::HtmlText;
    } else if (inside(text, open, "<script", "</script>") && open > 0 && text[open - 1] == '\'' &&
               after < text.size() && text[after] == '\'') {
      ctx = Context::ScriptString;
    } else {
      size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
      return fail(fmt::format(
          "template: {}:{}: {} must stand in the title or as a whole '...' script string", name,
          line, kPlaceholder));
    }
    literal += text.substr(start, open - start);
    // The context belongs to the value that follows this literal. The clear() puts the moved-from
    // string back into a known empty state before the next piece is appended.
    t.segments_.push_back({std::move(literal), ctx});
    literal.clear();
    start = after;
  }
  // The literal may still hold text and facts gathered since the last segment, so it goes ahead of
  // the remaining text. Without any placeholder the whole template ends up here.
  t.tail_ = std::move(literal);
  t.tail_ += text.substr(start);
  return t;
}

std::string PageTemplate::render(std::string_view coll, std::string_view nonce,
                                 std::string_view role) const {
  // Escaped once up front, as the collection name and the nonce may each fill several gaps.
  const std::string html = escapeHtmlText(coll), script = escapeScriptString(coll),
                    nonceText = escapeHtmlText(nonce);
  std::string out;
  // A size estimate to save reallocations; longer values still fit, since the string grows.
  out.reserve(tail_.size() + segments_.size() * 64 + 8192);
  for (const auto& s : segments_) {
    out += s.literal;
    switch (s.context) {
      case Context::HtmlText:
        out += html;
        break;
      case Context::ScriptString:
        out += script;
        break;
      case Context::Nonce:
        out += nonceText;
        break;
      case Context::RoleString:
        out += escapeScriptString(role);
        break;
    }
  }
  out += tail_;
  return out;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b"
// becomes "a&lt;b". A NUL byte turns into U+FFFD.
std::string escapeHtmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapeScriptString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    // JavaScript before ES2019 treats these two separators as line ends, which would break off a
    // quoted string.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp < 0 || cp >= 0x80) {
      // Other characters, and bytes that are not UTF-8, end no string and no element: as they are.
      out.append(text.substr(i, len));
    } else {
      const auto c = static_cast<char>(cp);
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\f':
          out += "\\f";
          break;
        case '/':
          out += "\\/";
          break;
        default:
          // HTML's special characters as hex too, so that the text is safe in an attribute as well.
          if (cp < 0x20 || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '+' ||
              c == '`') {
            out += "\\u00";
            out += hex[cp >> 4];
            out += hex[cp & 15];
          } else {
            out += c;
          }
      }
    }
    i += len;
  }
  return out;
}

std::string makeNonce() {
  // The URL-safe alphabet, which CSP takes too: no character of it is escaped in the page.
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The system's random source (getrandom, or rand_s on Windows), read per reply: a nonce
  // that a framing or injecting page could guess would be no nonce.
  thread_local std::random_device source;
  std::array<uint8_t, 18> bytes;  // 16 would leave padding; 18 bytes are 24 characters
  // Each draw fills four bytes, lowest first. Eighteen bytes take five draws, and the bound on k
  // drops the upper half of the last one.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t v = source();
    for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) bytes[i + k] = uint8_t(v >> (8 * k));
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: 0, 0, 1 gives "AAAB". The
    // byte count must stay a multiple of three, or bytes[i + 2] would run past the array.
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(v >> shift) & 63];
  }
  return out;
}

Result<PageTemplate> loadIndexTemplate() {
  // The name appears in parse errors, as in "template: index:12: ...".
  return PageTemplate::parse("index", indexHtmlResource());
}

}  // namespace monitor
