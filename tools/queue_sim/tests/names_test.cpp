// Names, mailboxes and generated row documents, without a database.

#include <gtest/gtest.h>

#include <set>

#include "names.hpp"
#include "seed.hpp"
#include "store/rows.hpp"
#include "worker.hpp"

namespace queue_sim {
namespace {

// The code points of a UTF-8 string, each as its own UTF-8 string.
std::vector<std::string> characters(std::string_view s) {
  // A byte of the form 10xxxxxx continues the previous character, and any other byte starts a new
  // one. "ë" is 0xC3 0xAB: 0xC3 & 0xC0 is 0xC0, so it opens an entry, and 0xAB & 0xC0 is 0x80, so
  // it joins that entry. A continuation byte at the very start gets its own entry, because back()
  // on an empty vector is undefined.
  std::vector<std::string> out;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !out.empty()) {
      out.back() += c;
    } else {
      out.emplace_back(1, c);
    }
  }
  return out;
}

// Empty text is rejected on purpose: a letter without a folding comes back from mailboxPart as "",
// and all_of alone would accept that.
bool isMailboxText(const std::string& s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

TEST(Names, ListsAreLargeVariedAndFoldable) {
  EXPECT_GE(firstNames().size() + lastNames().size(), 300u);
  for (auto list : {firstNames(), lastNames()}) {
    // The set drops repeats, so its size falls below the list's as soon as one name occurs twice.
    std::set<std::string_view> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), list.size()) << "a name is listed twice";
    for (std::string_view name : list) {
      SCOPED_TRACE(std::string(name));
      EXPECT_TRUE(isMailboxText(mailboxPart(name))) << mailboxPart(name);
      // Every letter beyond ASCII has a folding; a missing one would silently vanish.
      for (const auto& ch : characters(name)) {
        // ASCII characters are exempt because some of them fold to nothing by design, such as the
        // apostrophe in "O'Brien" and the spaces in "de la Cruz".
        if (static_cast<unsigned char>(ch[0]) >= 0x80) {
          EXPECT_TRUE(isMailboxText(mailboxPart(ch))) << "no ASCII folding for " << ch;
        }
      }
    }
  }
  auto has = [](std::span<const std::string_view> list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  };
  EXPECT_TRUE(has(firstNames(), "José"));
  EXPECT_TRUE(has(firstNames(), "Zoë"));
  EXPECT_TRUE(has(firstNames(), "Łukasz"));
  EXPECT_TRUE(has(lastNames(), "O'Brien"));
}

TEST(Names, MailboxPart) {
  // One letter may fold to two, as in "Weiß" to "weiss". Broken UTF-8 bytes are dropped while the
  // letters around them stay, and a name with no folding at all gives "". The "\xff" literal is
  // split because a hex escape takes in every hex digit after it, and "A" and "b" are hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"O'Brien", "obrien"},
      {"Zoë", "zoe"},
      {"Łukasz", "lukasz"},
      {"José", "jose"},
      {"de la Cruz", "delacruz"},
      {"Weiß", "weiss"},
      {"Þórsson", "thorsson"},
      {"Ævar", "aevar"},
      {"Jean-Luc", "jean-luc"},
      {"Nguyễn", "nguyen"},
      {"Aydın", "aydin"},
      {"Ștefan", "stefan"},
      {"Øystein", "oystein"},
      {"Guðrún", "gudrun"},
      {"MacDonald", "macdonald"},
      {"Anna2", "anna2"},
      {"\xff"
       "Ab\xc3",
       "ab"},
      {"李", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mailboxPart(name), want);
  }
}

TEST(RowGenerator, SameCollectionSameRowsAndUniqueAddresses) {
  RowGenerator a("student"), b("student"), other("faculty");
  std::set<std::string> emails;
  int differsFromOther = 0;
  // One timestamp serves all the rows, so a clock tick between two append calls cannot make the
  // documents of a and b differ.
  const int64_t now = nowMillis();
  for (int64_t srNo = 1; srNo <= 3000; ++srNo) {
    BsonPtr da(bson_new()), db(bson_new()), dother(bson_new());
    a.append(da.get(), srNo, now);
    b.append(db.get(), srNo, now);
    other.append(dother.get(), srNo, now);
    ASSERT_TRUE(bson_equal(da.get(), db.get())) << "srNo " << srNo;
    monitor::RowDoc row, otherRow;
    ASSERT_TRUE(monitor::decodeRow(*da, row));
    ASSERT_TRUE(monitor::decodeRow(*dother, otherRow));
    differsFromOther += row.FirstName != otherRow.FirstName ? 1 : 0;
    EXPECT_TRUE(row.Email.ends_with("@students.example.edu")) << row.Email;
    EXPECT_TRUE(otherRow.Email.ends_with("@example.edu")) << otherRow.Email;
    // The second member of insert's result is false when the address was already in the set.
    EXPECT_TRUE(emails.insert(row.Email).second) << "repeated " << row.Email;
  }
  // Two collections may share a first name at the same srNo by chance, so the test asks for a
  // difference in more than 2000 of 3000 rows, not in all.
  EXPECT_GT(differsFromOther, 2000);
}

TEST(RowGenerator, RowsBeyond32BitsAreStoredAs64BitIntegers) {
  RowGenerator generator("faculty");
  // 2147483647 is the largest 32-bit value and still expects INT32; 2147483648, one more, is the
  // first to expect INT64.
  for (const int64_t srNo : {int64_t{2147483647}, int64_t{2147483648}, int64_t{5000000000}}) {
    SCOPED_TRACE(srNo);
    BsonPtr doc(bson_new());
    generator.append(doc.get(), srNo, nowMillis());
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "_id"));
    EXPECT_EQ(bson_iter_type(&it), srNo > INT32_MAX ? BSON_TYPE_INT64 : BSON_TYPE_INT32);
    // bson_iter_as_int64 reads both integer widths, so one check covers all three values.
    EXPECT_EQ(bson_iter_as_int64(&it), srNo);
    monitor::RowDoc row;
    auto decoded = monitor::decodeRow(*doc, row);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(row.SrNo, srNo);
  }
}

}  // namespace
}  // namespace queue_sim
