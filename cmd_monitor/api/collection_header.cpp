#include "api/collection_header.hpp"

namespace monitor {

void setCollectionHeader(Response& w, std::string_view coll) {
  w.setHeader("X-Vorn-Collection", percentEncode(coll, "-._~"));
}

}  // namespace monitor
