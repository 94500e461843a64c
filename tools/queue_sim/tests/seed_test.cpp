// Seeding against the real test database: the documents decode as queue rows, and occupied
// collections are refused unless --force.

#include <gtest/gtest.h>

#include <set>

#include "helpers.hpp"
#include "names.hpp"
#include "seed.hpp"

namespace queue_sim {
namespace {

using support::allDocs;
using support::allRows;
using support::Database;
using support::QueueSimProcess;
using support::updateById;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison.
bool isAscii(const std::string& s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(Seed, DocumentsDecodeAsPendingRows) {
  // Not a multiple of the batch size of 100 set below, so a last batch that is not full is
  // exercised too.
  constexpr int64_t kRows = 240;
  Database db(1);
  ClientLease lease(db.pool());
  // Taken before seeding, with its counterpart taken after, to bracket the updatedAt of the rows.
  const auto before = monitor::DateTime::fromUnixMillis(nowMillis());
  SeedOptions options;
  options.rows = kRows;
  options.batchSize = 100;  // several bulk writes per collection
  auto seeded = seedCollections(lease.get(), options);
  ASSERT_TRUE(seeded) << seeded.error();
  const auto after = monitor::DateTime::fromUnixMillis(nowMillis());

  for (const std::string coll : {"faculty", "student"}) {
    SCOPED_TRACE(coll);
    const std::string domain = "@" + std::string(mailDomain(coll));
    auto docs = allDocs(lease.get(), coll);
    ASSERT_EQ(docs.size(), static_cast<size_t>(kRows));
    std::set<std::string> firsts, emails;
    bool someNonAscii = false;
    for (size_t i = 0; i < docs.size(); ++i) {
      const bson_t& doc = *docs[i];
      // The check relies on allDocs returning the documents in srNo order, starting at 1: index 0
      // must hold srNo 1 and index 239 srNo 240.
      const int64_t srNo = static_cast<int64_t>(i) + 1;
      SCOPED_TRACE("srNo " + std::to_string(srNo));
      monitor::RowDoc row;
      auto decoded = monitor::decodeRow(doc, row);
      ASSERT_TRUE(decoded) << decoded.error().message;

      EXPECT_EQ(row.SrNo, srNo);
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, &doc, "_id"));
      // decodeRow also accepts 64-bit numbers, so the stored type is checked on the raw document.
      // Small numbers must be written as 32-bit integers.
      EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
      EXPECT_EQ(bson_iter_int32(&it), srNo);
      ASSERT_TRUE(bson_iter_init_find(&it, &doc, "srNo"));
      EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
      // A loader leaves the claim and finish times out altogether.
      EXPECT_FALSE(bson_has_field(&doc, "claimedAt"));
      EXPECT_FALSE(bson_has_field(&doc, "doneAt"));

      EXPECT_FALSE(row.FirstName.empty());
      EXPECT_FALSE(row.LastName.empty());
      EXPECT_NE(row.Email.find('@'), std::string::npos) << row.Email;
      EXPECT_TRUE(row.Email.ends_with(domain)) << row.Email;
      EXPECT_TRUE(isAscii(row.Email)) << row.Email;
      // The address must begin with the folded first name followed by a dot. If there were no dot
      // before the domain, the substring would run past the "@" and the comparison would fail.
      EXPECT_EQ(row.Email.substr(0, row.Email.find('.')), mailboxPart(row.FirstName));
      EXPECT_EQ(row.Status, "pending");
      EXPECT_EQ(row.ClaimedBy, "");
      EXPECT_EQ(row.Attempts, 0);
      EXPECT_EQ(row.Error, "");
      // The fields are absent from the document, so this also shows that decodeRow turns a missing
      // time into zero instead of an error.
      EXPECT_TRUE(row.ClaimedAt.isZero());
      EXPECT_TRUE(row.DoneAt.isZero());
      // Whole seconds are compared, which keeps the bounds valid whatever the fractions of a
      // second are.
      EXPECT_GE(row.UpdatedAt.seconds, before.seconds);
      EXPECT_LE(row.UpdatedAt.seconds, after.seconds);

      firsts.insert(row.FirstName);
      emails.insert(row.Email);
      // One accented name anywhere in the collection is enough; it shows that such text survives
      // the trip through the database while the address stays ASCII.
      someNonAscii = someNonAscii || !isAscii(row.FirstName) || !isAscii(row.LastName);
    }
    // First names may repeat within 240 rows, unlike addresses, so this is a loose lower bound.
    EXPECT_GT(firsts.size(), 60u) << "names are not varied";
    EXPECT_EQ(emails.size(), docs.size()) << "e-mail addresses repeat";
    EXPECT_TRUE(someNonAscii);
  }
}

TEST(Seed, RefusesOccupiedCollectionsWithoutForce) {
  Database db(1);
  ClientLease lease(db.pool());
  {
    QueueSimProcess first({"seed", "--uri", db.uri(), "--rows", "20"});
    EXPECT_EQ(first.waitExit(), 0) << first.stderrText();
  }
  // A visible change to row 5 serves as a marker: it tells untouched data from data that was
  // seeded again, which would be pending.
  updateById(lease.get(), "faculty", 5, R"({"$set": {"status": "done"}})");

  // Refused: exit status 1, a message naming the collections and --force, nothing changed.
  {
    // Asks for 30 rows where 20 exist, so a refused run that wrote anyway would also show in the
    // counts.
    QueueSimProcess again({"seed", "--uri", db.uri(), "--rows", "30"});
    EXPECT_EQ(again.waitExit(), 1);
    const std::string err = again.stderrText();
    EXPECT_NE(err.find("vorn.faculty"), std::string::npos) << err;
    EXPECT_NE(err.find("vorn.student"), std::string::npos) << err;
    EXPECT_NE(err.find("--force"), std::string::npos) << err;
  }
  auto faculty = allRows(lease.get(), "faculty");
  ASSERT_EQ(faculty.size(), 20u);
  // Index 4 is srNo 5, the row marked above.
  EXPECT_EQ(faculty[4].Status, "done");
  EXPECT_EQ(allRows(lease.get(), "student").size(), 20u);

  // With one collection emptied, the other still blocks the whole seed.
  CollectionPtr student = collection(lease.get(), "student");
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_drop(student.get(), &error)) << error.message;
  {
    QueueSimProcess blocked({"seed", "--uri", db.uri(), "--rows", "30"});
    EXPECT_EQ(blocked.waitExit(), 1);
    const std::string err = blocked.stderrText();
    EXPECT_NE(err.find("vorn.faculty"), std::string::npos) << err;
    // The message must name just the collections that are occupied, so the dropped one may not
    // appear.
    EXPECT_EQ(err.find("vorn.student"), std::string::npos) << err;
  }
  // The occupied check has to cover all the collections before the first write. If each were
  // checked just before its own seeding, the empty one could be filled although the command fails.
  EXPECT_EQ(allRows(lease.get(), "student").size(), 0u);

  // --force drops and refills.
  {
    QueueSimProcess forced({"seed", "--uri", db.uri(), "--rows", "30", "--force"});
    EXPECT_EQ(forced.waitExit(), 0) << forced.stderrText();
  }
  faculty = allRows(lease.get(), "faculty");
  ASSERT_EQ(faculty.size(), 30u);
  // The marker is gone, so the old row 5 was replaced and not kept beside the new ones.
  EXPECT_EQ(faculty[4].Status, "pending");
  EXPECT_EQ(allRows(lease.get(), "student").size(), 30u);
}

TEST(Seed, SelectsCollectionsAndReportsAnUnreachableServer) {
  Database db(1);
  ClientLease lease(db.pool());
  {
    QueueSimProcess onlyStudents({"seed", "--uri", db.uri(), "--rows", "7", "--coll", "student"});
    EXPECT_EQ(onlyStudents.waitExit(), 0) << onlyStudents.stderrText();
  }
  EXPECT_EQ(allRows(lease.get(), "student").size(), 7u);
  EXPECT_EQ(allRows(lease.get(), "faculty").size(), 0u);

  // Nothing listens on a port that was free a moment ago.
  const std::string nowhere = "mongodb://127.0.0.1:" + std::to_string(testing_support::freePort()) +
                              "/?serverSelectionTimeoutMS=500";
  // The 500 ms server selection timeout in the URI makes the driver give up soon; the 30 seconds
  // allowed below are slack for a slow machine.
  QueueSimProcess down({"seed", "--uri", nowhere});
  EXPECT_EQ(down.waitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(down.stderrText().find("cannot reach the database"), std::string::npos)
      << down.stderrText();
}

}  // namespace
}  // namespace queue_sim
