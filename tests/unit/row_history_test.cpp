/*
 * Checks how RowHistory turns successive reads of a collection into the status changes of each
 * row. feed() plays one read: it starts the read, adds the rows and hands the result to record()
 * under the read's number. shown() writes what is held for one row as a short text, which the
 * tests compare whole. Times are derived from the read numbers, so the text tells which read found
 * a change and which read came before it.
 */
#include "api/row_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace monitor {
namespace {

using Rows = std::vector<std::pair<int64_t, std::string>>;

// Read number `n` of `coll`, begun at n seconds past 10:00:00.
void feed(RowHistory& h, const std::string& coll, uint64_t n, const Rows& rows) {
  // The three steps follow the order of a real read: start, add each row, record. record() takes
  // the collected statuses over by move, so each call of feed() starts a new set.
  StatusSeen seen = h.startRead(coll);
  for (const auto& [srNo, status] : rows) seen.add(srNo, status);
  h.record(coll, n, DateTime::fromUnixMillis(1'800'000'000'000 + static_cast<int64_t>(n) * 1000),
           std::move(seen));
}

// What the history holds of a row, as text: "since S: from>to@at/after ..." with times as the
// number of the read, "-" for a row it does not hold.
std::string shown(const RowHistory& h, const std::string& coll, int64_t srNo) {
  auto row = h.of(coll, srNo);
  if (!row) return "-";
  // Takes off the base time that feed() adds, which leaves the read number: read 3 is stored as
  // 1,800,000,003 seconds and shown as 3.
  const auto n = [](DateTime t) { return std::to_string(t.seconds - 1'800'000'000); };
  std::string out = "since " + n(row->since) + ":";
  for (const auto& c : row->changes) {
    // In "pending>in_progress@3/2" the change was found by read 3 and the read before it was 2, so
    // it took place somewhere between the two.
    out += " " + c.from + ">" + c.to + "@" + n(c.at) + "/" + n(c.after);
  }
  return out;
}

// Each case plays its reads into a new history and looks at a single row at the end.
TEST(RowHistory, ReadSequencesAndTheChangesTheyRecord) {
  struct Case {
    std::string name;
    std::vector<Rows> reads;  // read i is number i+1
    int64_t srNo;
    std::string want;
  };
  // A row's baseline is the first read that has it, and later changes do not move it. Leaving for
  // one read is enough to lose it, so a returning row starts again with no changes. A serial
  // number held by two rows is not followed, since nothing tells which row a status belongs to,
  // but its neighbours still are.
  const std::vector<Case> cases = {
      {"the first read sets the baseline", {{{1, "failed"}, {2, "done"}}}, 1, "since 1:"},
      {"the same status read again",
       {{{1, "failed"}}, {{1, "failed"}}, {{1, "failed"}}},
       1,
       "since 1:"},
      {"each change with its read and the read before",
       {{{1, "pending"}}, {{1, "pending"}}, {{1, "in_progress"}}, {{1, "done"}}},
       1,
       "since 1: pending>in_progress@3/2 in_progress>done@4/3"},
      {"back and forth",
       {{{1, "failed"}}, {{1, "pending"}}, {{1, "failed"}}},
       1,
       "since 1: failed>pending@2/1 pending>failed@3/2"},
      {"a status no row had before, while the old one is gone",
       {{{1, "pending"}, {2, "pending"}}, {{1, "weird \xe2\x9c\x93"}, {2, "other"}}},
       2,
       "since 1: pending>other@2/1"},
      {"other rows change around it",
       {{{1, "done"}, {2, "failed"}, {3, "done"}}, {{1, "failed"}, {2, "failed"}, {3, "pending"}}},
       2,
       "since 1:"},
      {"a row new in a later read starts its own baseline",
       {{{1, "done"}}, {{1, "done"}, {2, "failed"}}, {{1, "done"}, {2, "pending"}}},
       2,
       "since 2: failed>pending@3/2"},
      {"a row that leaves is forgotten, and starts afresh when it comes back",
       {{{1, "failed"}, {2, "done"}}, {{1, "pending"}}, {{1, "pending"}, {2, "failed"}}},
       2,
       "since 3:"},
      {"a row that leaves is gone", {{{1, "failed"}, {2, "done"}}, {{1, "pending"}}}, 2, "-"},
      {"rows read out of srNo order",
       {{{3, "done"}, {1, "failed"}, {2, "done"}}, {{2, "done"}, {3, "done"}, {1, "pending"}}},
       1,
       "since 1: failed>pending@2/1"},
      {"a serial number that two rows share is not followed",
       {{{1, "failed"}, {1, "done"}}, {{1, "done"}, {1, "failed"}}},
       1,
       "-"},
      {"its neighbours are",
       {{{1, "failed"}, {1, "done"}, {2, "done"}}, {{1, "done"}, {1, "failed"}, {2, "failed"}}},
       2,
       "since 1: done>failed@2/1"},
      {"an empty status is a status",
       {{{1, ""}}, {{1, "pending"}}, {{1, ""}}},
       1,
       "since 1: >pending@2/1 pending>@3/2"},
      {"no read has the row", {{{1, "failed"}}}, 9, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowHistory h;
    // Read numbers start at 1, so the first list in a case is the read shown as 1.
    for (size_t i = 0; i < c.reads.size(); ++i) feed(h, "faculty", i + 1, c.reads[i]);
    EXPECT_EQ(shown(h, "faculty", c.srNo), c.want);
  }
}

// A read counts only if its number is higher than that of the last one recorded. Reads 2 and 3
// arrive after read 3 and change nothing, not even the status that the next read is compared with.
TEST(RowHistory, AReadOlderThanTheLastTakenInIsSetAside) {
  RowHistory h;
  feed(h, "faculty", 1, {{1, "pending"}});
  feed(h, "faculty", 3, {{1, "in_progress"}});
  feed(h, "faculty", 2, {{1, "pending"}});  // ended after read 3
  feed(h, "faculty", 3, {{1, "done"}});     // the same read twice
  // The read before is 1, not 2, because read 2 had not been recorded when read 3 came in.
  EXPECT_EQ(shown(h, "faculty", 1), "since 1: pending>in_progress@3/1");
  feed(h, "faculty", 4, {{1, "done"}});
  // Had the repeated read 3 been taken in, the row would already be "done" and read 4 would find
  // no change.
  EXPECT_EQ(shown(h, "faculty", 1), "since 1: pending>in_progress@3/1 in_progress>done@4/3");
}

// Six statuses make five changes. With room for three, a>b and b>c are dropped, while the start of
// the baseline stays at read 1.
TEST(RowHistory, KeepsTheLastChangesOfARow) {
  RowHistory h({.perRow = 3, .rowsPerCollection = 10});
  const std::vector<std::string> statuses = {"a", "b", "c", "d", "e", "f"};
  for (size_t i = 0; i < statuses.size(); ++i) {
    feed(h, "faculty", i + 1, {{1, statuses[i]}, {2, "same"}});
  }
  EXPECT_EQ(shown(h, "faculty", 1), "since 1: c>d@4/3 d>e@5/4 e>f@6/5");
  EXPECT_EQ(shown(h, "faculty", 2), "since 1:");

  // With no room for changes the row is still followed and keeps its baseline; only the change
  // itself is not stored.
  RowHistory none({.perRow = 0, .rowsPerCollection = 10});
  feed(none, "faculty", 1, {{1, "a"}});
  feed(none, "faculty", 2, {{1, "b"}});
  EXPECT_EQ(shown(none, "faculty", 1), "since 1:");
}

// Texts that are still named must survive the clearing of the others, whether a row has them now
// or an earlier change mentions them.
TEST(RowHistory, NamesTheRightTextsWhileTextsNoLongerNamedAreLetGo) {
  // Ever new statuses on row 1 (the table of texts is counted and renumbered along the way),
  // while rows 2 and 3 keep theirs.
  RowHistory h({.perRow = 3, .rowsPerCollection = 10});
  // Row 1 brings a new status with each read, 300 in all, of which its three kept changes name
  // four. Row 3 changes once, at read 250.
  for (uint64_t n = 1; n <= 300; ++n) {
    feed(h, "faculty", n, {{1, "s" + std::to_string(n)}, {2, "keep"}, {3, n < 250 ? "a" : "b"}});
  }
  EXPECT_EQ(shown(h, "faculty", 1),
            "since 1: s297>s298@298/297 s298>s299@299/298 s299>s300@300/299");
  EXPECT_EQ(shown(h, "faculty", 2), "since 1:");
  EXPECT_EQ(shown(h, "faculty", 3), "since 1: a>b@250/249");
  // Row 3 returns to "a", which by then is named only by its older change. Both changes must still
  // show the right texts.
  feed(h, "faculty", 301, {{1, "s300"}, {2, "keep"}, {3, "a"}});
  EXPECT_EQ(shown(h, "faculty", 3), "since 1: a>b@250/249 b>a@301/300");
}

// With a cap of two, the rows with the lowest serial numbers are followed, and row 3 is left out
// although each read has it.
TEST(RowHistory, FollowsTheLowestSerialNumbersUpToTheCap) {
  RowHistory h({.perRow = 16, .rowsPerCollection = 2});
  feed(h, "faculty", 1, {{1, "failed"}, {2, "failed"}, {3, "failed"}});
  feed(h, "faculty", 2, {{1, "pending"}, {2, "pending"}, {3, "pending"}});
  EXPECT_EQ(shown(h, "faculty", 1), "since 1: failed>pending@2/1");
  EXPECT_EQ(shown(h, "faculty", 2), "since 1: failed>pending@2/1");
  EXPECT_EQ(shown(h, "faculty", 3), "-");
  // A lower serial number comes: the highest followed one falls past the cap and is forgotten.
  feed(h, "faculty", 3, {{0, "done"}, {1, "done"}, {2, "done"}, {3, "done"}});
  EXPECT_EQ(shown(h, "faculty", 0), "since 3:");
  EXPECT_EQ(shown(h, "faculty", 1), "since 1: failed>pending@2/1 pending>done@3/2");
  EXPECT_EQ(shown(h, "faculty", 2), "-");
  // Row 0 is gone, which makes room for row 2 again. Its baseline is read 4, although reads 1 to 3
  // had it too: what was known before it fell past the cap is not brought back.
  feed(h, "faculty", 4, {{1, "done"}, {2, "done"}, {3, "done"}});
  EXPECT_EQ(shown(h, "faculty", 2), "since 4:");
  EXPECT_EQ(shown(h, "faculty", 0), "-");
}

// The read numbers run on across both collections, but rows and baselines are held for each one
// separately.
TEST(RowHistory, KeepsCollectionsApart) {
  RowHistory h;
  feed(h, "faculty", 1, {{1, "failed"}, {2, "done"}});
  // The other collection's rows of the same numbers: its own baseline, nothing compared across.
  feed(h, "student", 2, {{1, "pending"}, {3, "done"}});
  feed(h, "faculty", 3, {{1, "failed"}, {2, "done"}});
  EXPECT_EQ(shown(h, "faculty", 1), "since 1:");
  EXPECT_EQ(shown(h, "student", 1), "since 2:");
  // Row 3 exists in "student" alone and row 2 in "faculty" alone, so neither may turn up under the
  // other name.
  EXPECT_EQ(shown(h, "faculty", 3), "-");
  EXPECT_EQ(shown(h, "student", 2), "-");
  // Back on student after faculty's reads: its change is measured from its own read before.
  feed(h, "student", 4, {{1, "in_progress"}, {3, "done"}});
  // Read 3 was of "faculty", so the read before this change is 2, the last one of "student".
  EXPECT_EQ(shown(h, "student", 1), "since 2: pending>in_progress@4/2");
  EXPECT_EQ(shown(h, "faculty", 1), "since 1:");
  // A collection that was never read gives no row, just as an unknown serial number does.
  EXPECT_EQ(shown(h, "other", 1), "-");
}

}  // namespace
}  // namespace monitor
