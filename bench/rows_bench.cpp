// Decoding rows from BSON and writing them as JSON, on realistic rows held in memory: the monitor's
// own cost per row of /api/rows, without the database. Reported as bytes of JSON per second, beside
// a plain copy of the same bytes. Then what the history of status changes adds to a read (listing
// each row's status as it is read, and taking the list in after the read), and what it holds.

#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <malloc.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/row_history.hpp"
#include "http/piece_buffer.hpp"
#include "store/rows.hpp"

namespace {

using namespace monitor;

// The decode-and-encode loop covers this many rows per iteration, so an iteration of 50 ms would
// mean 500 ns a row.
constexpr int kRows = 100'000;

// The fixed seed gives the same rows on every run, which keeps results comparable. The draws
// happen in a set order, so adding or removing one changes every later row. The caller gets raw
// pointers; docs() holds them until the process ends and nothing destroys them.
std::vector<bson_t*> makeDocs() {
  static const char* first[] = {"Ada", "José",      "Zoë",    "Łukasz",
                                "Mei", "Oluwaseun", "Ingrid", "Rahul"};
  static const char* last[] = {"O'Brien", "García", "Nakamura", "Schmidt", "Okafor", "Lindqvist"};
  // "done" stands three times in six, so about half of the rows carry it.
  static const char* status[] = {"pending", "in_progress", "done", "done", "done", "failed"};
  std::mt19937 rng(42);
  std::vector<bson_t*> docs;
  // BSON dates count milliseconds. The multiples of i below keep each row's times in order: row 1
  // is claimed at ...124, done at ...125 and updated at ...126.
  const int64_t base = 1792736594123;
  for (int i = 1; i <= kRows; ++i) {
    bson_t* d = bson_new();
    const char* f = first[rng() % 8];
    const char* l = last[rng() % 6];
    const char* s = status[rng() % 6];
    std::string email = std::string("user") + std::to_string(i) + "@example.edu";
    BSON_APPEND_INT32(d, "_id", i);
    BSON_APPEND_INT32(d, "srNo", i);
    BSON_APPEND_UTF8(d, "firstName", f);
    BSON_APPEND_UTF8(d, "lastName", l);
    BSON_APPEND_UTF8(d, "email", email.c_str());
    BSON_APPEND_UTF8(d, "status", s);
    BSON_APPEND_UTF8(d, "claimedBy", std::strcmp(s, "pending") == 0 ? "" : "node-3/1234");
    BSON_APPEND_DATE_TIME(d, "claimedAt", base + i);
    // Only finished rows have this field, so the decoder meets documents with and without it.
    if (std::strcmp(s, "done") == 0) BSON_APPEND_DATE_TIME(d, "doneAt", base + 2 * i);
    BSON_APPEND_INT32(d, "attempts", static_cast<int32_t>(rng() % 3));
    BSON_APPEND_UTF8(d, "error",
                     std::strcmp(s, "failed") == 0 ? "SMTP 550: mailbox <unavailable>" : "");
    BSON_APPEND_DATE_TIME(d, "updatedAt", base + 3 * i);
    docs.push_back(d);
  }
  return docs;
}

const std::vector<bson_t*>& docs() {
  static const std::vector<bson_t*> d = makeDocs();
  return d;
}

// What /api/rows does with each document: decode it into views, append its JSON to the reply's
// pieces.
std::vector<std::string> encodeAll() {
  PieceBuffer out;
  out.append("[");
  RowView row;
  bool any = false;
  for (const bson_t* d : docs()) {
    if (!decodeRow(*d, row)) std::abort();
    // The extra 1 is for the comma, which goes into the same piece as the row it precedes.
    std::string& piece = out.roomFor(1 + rowJsonBound(row));
    // The comma comes before each row but the first, so three rows get two commas and none trails.
    if (any) piece.push_back(',');
    any = true;
    if (!appendRowJson(piece, row)) std::abort();
  }
  out.append("]\n");
  return out.take();
}

// The same, listing each row's status for the history as a read does, and taking the list in
// after it (read number `seq`).
std::vector<std::string> encodeAllListingStatuses(RowHistory& history, uint64_t& seq) {
  PieceBuffer out;
  out.append("[");
  RowView row;
  bool any = false;
  StatusSeen seen = history.startRead("faculty");
  for (const bson_t* d : docs()) {
    if (!decodeRow(*d, row)) std::abort();
    seen.add(row.SrNo, row.Status);
    std::string& piece = out.roomFor(1 + rowJsonBound(row));
    if (any) piece.push_back(',');
    any = true;
    if (!appendRowJson(piece, row)) std::abort();
  }
  out.append("]\n");
  history.record("faculty", ++seq, now(), std::move(seen));
  return out.take();
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

void BM_DecodeAndEncodeRows(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> out = encodeAll();
    // Starting again from zero keeps this the size of one iteration's JSON; the total below
    // multiplies it by the iteration count.
    bytes = 0;
    for (const auto& p : out) bytes += p.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["rows"] = kRows;
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodeAndEncodeRows)->Unit(benchmark::kMillisecond);

// Beside BM_DecodeAndEncodeRows: the difference is what the history adds to a read whose rows
// have not changed.
void BM_DecodeAndEncodeRowsForTheHistory(benchmark::State& state) {
  RowHistory history;
  uint64_t seq = 0;
  for (auto _ : state) {
    std::vector<std::string> out = encodeAllListingStatuses(history, seq);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_DecodeAndEncodeRowsForTheHistory)->Unit(benchmark::kMillisecond);

// The rows' serial numbers and statuses, as the reads see them.
std::vector<std::pair<int64_t, std::string>> statuses() {
  std::vector<std::pair<int64_t, std::string>> out;
  RowView row;
  for (const bson_t* d : docs()) {
    if (!decodeRow(*d, row)) std::abort();
    out.emplace_back(row.SrNo, std::string(row.Status));
  }
  return out;
}

void feed(RowHistory& h, uint64_t seq, const std::vector<std::pair<int64_t, std::string>>& rows) {
  StatusSeen seen = h.startRead("faculty");
  for (const auto& [srNo, status] : rows) seen.add(srNo, status);
  h.record("faculty", seq, DateTime::fromUnixMillis(static_cast<int64_t>(seq) * 3000),
           std::move(seen));
}

// Listing 100,000 rows and taking the list in after the read, with `range(0)` rows in 1,000
// changed since the read before (the other rows and the collection's size unchanged).
void BM_StatusHistoryPerRead(benchmark::State& state) {
  auto rows = statuses();
  RowHistory h;
  uint64_t seq = 0;
  feed(h, ++seq, rows);
  const auto every = static_cast<size_t>(1000 / state.range(0));
  static const char* cycle[] = {"pending", "in_progress", "done", "failed"};
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = seq % every; i < rows.size(); i += every) rows[i].second = cycle[seq % 4];
    state.ResumeTiming();
    feed(h, ++seq, rows);
  }
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_StatusHistoryPerRead)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// What the history holds of 100,000 rows (bytes taken from the heap, by glibc's count): after the
// first read (no change), and with every row at the cap of 16 changes.
void BM_StatusHistoryMemory(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  auto rows = statuses();
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    {
      RowHistory h;
      uint64_t seq = 0;
      feed(h, ++seq, rows);
      for (int i = 0; full && i < 17; ++i) {
        for (auto& r : rows) r.second = (i % 2 != 0) ? "pending" : "failed";
        feed(h, ++seq, rows);
      }
      bytes = mallinfo2().uordblks - before;
      benchmark::DoNotOptimize(h.of("faculty", 1));
    }
  }
  state.counters["rows"] = kRows;
  state.counters["held_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / kRows;
}
BENCHMARK(BM_StatusHistoryMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  // Decoding writes no JSON, so the rate borrows the size the full encoding has, which makes it
  // comparable with the other two benchmarks. The call also gets the rows built before timing
  // starts here.
  const size_t bytes = joined(encodeAll()).size();
  RowView row;
  for (auto _ : state) {
    for (const bson_t* d : docs()) {
      if (!decodeRow(*d, row)) std::abort();
      // Using a decoded field keeps the compiler from dropping the decoding as unused.
      benchmark::DoNotOptimize(row.SrNo);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheJson(benchmark::State& state) {
  const std::string json = joined(encodeAll());
  // Allocated and filled before the loop, so the timing covers neither the allocation nor the
  // first touch of its pages.
  std::string copy(json.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), json.data(), json.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as read, so it cannot skip the repeated writes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_MemcpyOfTheJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
