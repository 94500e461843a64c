/*
 * Checks a buffer that grows by adding pieces instead of moving what it already holds. A caller
 * asks roomFor for a number of bytes, appends them to the string it gets back, and at the end
 * collects all the pieces with take, which leaves the buffer empty. The tests follow the address
 * of each append to show that nothing is moved, and the capacities to show how pieces grow.
 */
#include "http/piece_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

TEST(PieceBuffer, KeepsEveryByteInOrderAndNeverMovesAPiece) {
  struct Case {
    std::string name;
    std::vector<size_t> appends;  // sizes of successive appends
  };
  const size_t first = PieceBuffer::kFirstPieceBytes;
  const size_t max = PieceBuffer::kMaxPieceBytes;
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one byte", {1}},
      {"exactly the first piece", {first}},
      {"one past the first piece", {first, 1}},
      {"many small appends across pieces", std::vector<size_t>(5000, 700)},
      {"larger than the largest piece", {3, max + 5, 2}},
      {"growing to the largest pieces", std::vector<size_t>(40, max / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceBuffer buffer;
    std::string want;
    std::vector<const char*> wentTo;  // where each append's bytes were written
    for (size_t i = 0; i < c.appends.size(); ++i) {
      // Neighbouring appends get different letters, so swapped or overwritten bytes show up in the
      // comparison.
      const std::string bytes(c.appends[i], static_cast<char>('a' + i % 26));
      std::string& piece = buffer.roomFor(bytes.size());
      // Read before the append: if the string had too little room it would reallocate, and the
      // address would differ afterwards.
      const char* data = piece.data();
      wentTo.push_back(data + piece.size());
      piece.append(bytes);
      EXPECT_EQ(piece.data(), data) << "append " << i << " moved its piece";
      want += bytes;
      // The bytes are written straight into the piece after roomFor has returned, so size has to
      // take them into account without being told.
      ASSERT_EQ(buffer.size(), want.size());
    }
    auto pieces = buffer.take();
    EXPECT_EQ(joined(pieces), want);
    // Every append's bytes are still where they were first written.
    for (size_t i = 0; i < wentTo.size(); ++i) {
      bool found = false;
      for (const auto& p : pieces) {
        // The append must lie whole within one piece. The old addresses still hold after take only
        // if the strings' storage is handed over, not copied.
        if (wentTo[i] >= p.data() && wentTo[i] + c.appends[i] <= p.data() + p.size()) {
          found = std::string_view(wentTo[i], c.appends[i]) ==
                  std::string(c.appends[i], static_cast<char>('a' + i % 26));
        }
      }
      EXPECT_TRUE(found) << "append " << i;
    }
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.take().empty());
  }
}

TEST(PieceBuffer, PiecesDoubleUpToTheLargestSize) {
  PieceBuffer buffer;
  std::vector<size_t> capacities;
  const std::string* last = nullptr;
  for (int i = 0; i < 20000; ++i) {
    std::string& piece = buffer.roomFor(1000);
    // A different address means a new piece was started. The pointer is only compared, never read
    // through.
    if (&piece != last) capacities.push_back(piece.capacity());
    last = &piece;
    piece.append(1000, 'x');
  }
  // The loop writes 20,000,000 bytes, which must spread over at least eight pieces for the growth
  // check to mean something.
  ASSERT_GE(capacities.size(), 8u);
  EXPECT_GE(capacities[0], PieceBuffer::kFirstPieceBytes);
  EXPECT_LT(capacities[0], 2 * PieceBuffer::kFirstPieceBytes);
  for (size_t i = 1; i < capacities.size(); ++i) {
    SCOPED_TRACE(i);
    // Each piece has at least twice the capacity of the one before, until the largest size caps
    // it. The upper bounds leave slack because a string may reserve more than it was asked for.
    EXPECT_GE(capacities[i], std::min(2 * capacities[i - 1], PieceBuffer::kMaxPieceBytes));
    EXPECT_LT(capacities[i], 2 * PieceBuffer::kMaxPieceBytes);
  }
}

}  // namespace
}  // namespace monitor
