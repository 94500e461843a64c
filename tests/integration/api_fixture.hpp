#pragma once
// A test database shared by the tests of one suite, and a fresh monitor (and fresh collections)
// for each test.

#include <gtest/gtest.h>

#include <memory>

#include "fixtures.hpp"

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing_support::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    mongo = std::make_unique<testing_support::Mongo>(db_->uri());
    mongo->drop("faculty");
    mongo->drop("student");
  }
  // Starts the monitor (after the test has seeded what it needs).
  testing_support::MonitorProcess& startMonitor(std::vector<std::string> args = {},
                                                std::map<std::string, std::string> env = {}) {
    monitor = std::make_unique<testing_support::MonitorProcess>(db_->uri(), std::move(args), true,
                                                                std::move(env));
    EXPECT_TRUE(monitor->waitReady()) << monitor->log();
    return *monitor;
  }
  static testing_support::TestDatabase& db() { return *db_; }

  std::unique_ptr<testing_support::Mongo> mongo;
  std::unique_ptr<testing_support::MonitorProcess> monitor;

 private:
  static inline testing_support::TestDatabase* db_ = nullptr;
};

namespace testing_support {

// Inserts `count` rows with serial numbers from `firstSrNo` (each _id its srNo), all with the
// same first name and status.
inline void seedRows(Mongo& mongo, const std::string& coll, int64_t firstSrNo, int64_t count,
                     const std::string& firstName, const std::string& status) {
  mongo.insertMany(coll, count, [&](int64_t i, bson_t* doc) {
    const int64_t srNo = firstSrNo + i;
    BSON_APPEND_INT64(doc, "_id", srNo);
    BSON_APPEND_INT64(doc, "srNo", srNo);
    BSON_APPEND_UTF8(doc, "firstName", firstName.c_str());
    BSON_APPEND_UTF8(doc, "lastName", "Lastname");
    const std::string email = "person" + std::to_string(srNo) + "@example.edu";
    BSON_APPEND_UTF8(doc, "email", email.c_str());
    BSON_APPEND_UTF8(doc, "status", status.c_str());
    BSON_APPEND_INT32(doc, "attempts", 0);
  });
}

}  // namespace testing_support
