// Memory that the decoders of one scan share.
#pragma once

#include <atomic>
#include <cstddef>

namespace zelvo::archive {

// What one stream may hold decoded ahead beyond a few blocks, and what the
// streams of a scan hold together.
inline constexpr size_t stream_budget = size_t{64} << 20;

// What the streams of one scan decode ahead, beyond their few blocks each,
// hold together: a stream takes from it before it goes further and gives
// back what its taker digested, so that memory stays bounded however many
// streams are read at once. Shared by their threads.
class AheadBudget {
  public:
    explicit AheadBudget(size_t bytes) : left_(bytes) {}
    // False, taking nothing, when less than `n` is left.
    bool take(size_t n) {
        size_t left = left_.load();
        while (left >= n) {
            if (left_.compare_exchange_weak(left, left - n)) {
                return true;
            }
        }
        return false;
    }
    void give(size_t n) { left_.fetch_add(n); }

  private:
    std::atomic<size_t> left_;
};

}  // namespace zelvo::archive
