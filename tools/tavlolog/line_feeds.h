// Where a lane's window holds line feeds: one bit per byte, marked sixteen
// bytes at a time as the window is filled, so that each line then costs a
// scan of a few words rather than a call to memchr (whose setup, on lines of
// a hundred bytes, cost as much as its search).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavlolog {

class LineFeeds {
  public:
    static constexpr size_t kNone = SIZE_MAX;
    explicit LineFeeds(size_t window) : words_(new uint64_t[window / 64 + 1]()) {}
    // Marks the line feeds of buf[from, end); from is a multiple of 64 and
    // the bytes before it are marked already.
    void mark(const char* buf, size_t from, size_t end);
    // The first line feed in [from, stop), or kNone.
    size_t find(size_t from, size_t stop) const {
        if (from >= stop) return kNone;
        size_t w = from >> 6;
        uint64_t bits = words_[w] & (~uint64_t{0} << (from & 63));
        for (;;) {
            if (bits != 0) {
                size_t at = (w << 6) + static_cast<size_t>(__builtin_ctzll(bits));
                return at < stop ? at : kNone;
            }
            if (((w + 1) << 6) >= stop) return kNone;
            bits = words_[++w];
        }
    }

  private:
    std::unique_ptr<uint64_t[]> words_;
};

}  // namespace tavlolog
