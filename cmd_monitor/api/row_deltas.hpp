#pragma once
// What the monitor keeps to answer /api/rows with only the rows that changed: for each collection,
// the row hashes of its last few reads that a client was given a token for. A token names one
// read (its number); a later request that brings it gets the rows whose hash differs at the same
// place in srNo order. Memory: 8 bytes per row per read kept, at most kDeltaBasesPerCollection
// reads per collection (so 6.4 MB for 100,000 rows), all of a collection released once no client
// has asked it for a delta for kDeltaIdle. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace monitor {

inline constexpr size_t kDeltaBasesPerCollection = 8;
// How long the bases of a collection stay without a delta request. The environment variable
// MONITOR_DELTA_IDLE_MS, read once, sets another time (for tests).
std::chrono::milliseconds deltaIdle();

// Keeps the row hashes of read `seq` of `collection` as a base for later deltas, dropping the
// oldest beyond kDeltaBasesPerCollection, and notes that a client asked.
void keepDeltaBase(const std::string& collection, uint64_t seq,
                   std::shared_ptr<const std::vector<uint64_t>> rowHashes);

// The row hashes of read `seq` of `collection`, or null when they are not kept (an unknown or too
// old token, another collection's token). Notes that a client asked.
std::shared_ptr<const std::vector<uint64_t>> deltaBase(const std::string& collection, uint64_t seq);

// Bytes of row hashes kept, over every collection (for /metrics and tests).
uint64_t deltaBaseBytes();

}  // namespace monitor
