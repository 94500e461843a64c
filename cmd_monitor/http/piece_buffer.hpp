#pragma once
// An append-only byte buffer kept as a list of pieces, for reply bodies too large to build well by
// growing one string: growing never moves or copies what is already written (so it never holds
// the old and the new copy at once), and at most one piece's room stands unused. The pieces are
// sent as they are, in order. Not thread-safe; movable, not copyable.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

class PieceBuffer {
 public:
  // Pieces start small, so that a short reply takes little, and double up to this size.
  static constexpr size_t kFirstPieceBytes = 16 << 10;
  static constexpr size_t kMaxPieceBytes = 1 << 20;

  PieceBuffer() = default;
  PieceBuffer(PieceBuffer&&) = default;
  PieceBuffer& operator=(PieceBuffer&&) = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  // The piece to append the next `n` bytes or fewer to: appending that much to it never makes it
  // reallocate. A larger request than a whole piece gets a piece of its own size.
  std::string& roomFor(size_t n) {
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < n) {
      size_t next = pieces_.empty() ? kFirstPieceBytes
                                    : std::min(pieces_.back().capacity() * 2, kMaxPieceBytes);
      if (!pieces_.empty()) before_ += pieces_.back().size();
      pieces_.emplace_back().reserve(std::max(next, n));
    }
    return pieces_.back();
  }

  void append(std::string_view bytes) { roomFor(bytes.size()).append(bytes); }

  // How many pieces there are; the last one is the one roomFor gave last.
  size_t pieceCount() const { return pieces_.size(); }

  // The bytes written so far.
  size_t size() const { return pieces_.empty() ? 0 : before_ + pieces_.back().size(); }

  // The pieces, in order (some may be empty); the buffer is left empty.
  std::vector<std::string> take() {
    before_ = 0;
    return std::exchange(pieces_, {});
  }

 private:
  std::vector<std::string> pieces_;
  size_t before_ = 0;  // bytes in every piece but the last
};

}  // namespace monitor
