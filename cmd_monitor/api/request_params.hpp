#pragma once
// Reading a request's parameters as the maintenance endpoints need them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

// Reads one decimal integer: leading white space skipped (blanks, tabs, vertical tab, form feed,
// carriage return and the Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), an optional sign, digits; whatever follows is ignored. Nothing when a
// newline comes before the number, when no integer can be read or it is out of the 64-bit range.
std::optional<int64_t> scanInt(std::string_view text);

// Why a write must be refused because another origin made it, or nothing when it may go on. A
// browser's request may go on when the browser marks it same-origin or made by the user
// (Sec-Fetch-Site "same-origin" or "none"); another page of the same site is not enough. Without
// Sec-Fetch-Site, an Origin that is present must carry the request's own Host (scheme default
// ports filled in). A request with neither header (curl, a script) goes on.
std::optional<std::string> foreignOrigin(const Request& r);

// Why an action on the active collection `active` must not run, or nothing when it may: a request
// that names the collection it acts on (query value `coll`, as the page sends the collection it
// shows) is refused when that is not the active one, so that a window that still shows another
// collection never changes this one. A request that names none acts on the active collection.
std::optional<std::string> collectionMismatch(const Request& r, std::string_view active);

}  // namespace monitor
