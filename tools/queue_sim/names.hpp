#pragma once
// Built-in person names for seeded rows, and the e-mail addresses derived from them. The lists mix
// many origins, including names with letters beyond ASCII (José, Zoë, Łukasz), apostrophes
// (O'Brien) and blanks (de la Cruz), as real registries hold. Everything here is pure and
// thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace queue_sim {

// UTF-8 first and last names; never empty lists, no empty entries.
std::span<const std::string_view> firstNames();
std::span<const std::string_view> lastNames();

// The ASCII mailbox form of a name: letters folded to lower-case ASCII (é → e, ß → ss, Ł → l),
// digits and hyphens kept, apostrophes, blanks and anything else dropped. "O'Brien" → "obrien",
// "Zoë" → "zoe", "de la Cruz" → "delacruz".
std::string mailboxPart(std::string_view name);

// The mail domain of a collection's people: students are on "students.example.edu", everyone
// else on "example.edu".
std::string_view mailDomain(std::string_view collection);

}  // namespace queue_sim
