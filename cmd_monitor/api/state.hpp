#pragma once
// Process-wide state shared by every request: the database client pool, the active collection
// and the parsed dashboard template. Set during start-up, alive until the process ends.

#include <string>
#include <string_view>

#include "http/types.hpp"

namespace monitor {

struct Pool;  // store/db.hpp

// The shared client pool. Set once at start-up, before serving; never closed.
extern Pool* dbClient;

// The active collection's name. Readers get a whole copy; a replacement is atomic with respect
// to readers. Each request reads it once and uses that copy throughout.
std::string activeColl();
void setActiveColl(std::string name);

// Names the collection a reply was read from, in the header X-Vorn-Collection (percent-encoded
// UTF-8, so that any name fits a header), so that a page can tell rows of the collection it shows
// from rows of one that became active since.
void setCollectionHeader(Response& w, std::string_view coll);

}  // namespace monitor
