#pragma once
// The header that names the collection a reply was read from.

#include <string_view>

#include "http/types.hpp"

namespace monitor {

// Names the collection a reply was read from, in the header X-Vorn-Collection (percent-encoded
// UTF-8, so that any name fits a header), so that a page can tell rows of the collection it shows
// from rows of one that became active since.
void setCollectionHeader(Response& w, std::string_view coll);

}  // namespace monitor
