/*
 * Fills the line-feed bitmap for buf[from, end): bit i of word w is set when byte w*64+i is a line
 * feed.
 */
#include "tools/tavlolog/line_feeds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavlolog {

void LineFeeds::mark(const char* buf, size_t from, size_t end) {
    size_t at = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    // Each 64-byte block takes four 16-byte compares, and their masks are shifted into one word.
    // For example, a feed at byte 40 sets bit 8 of m2, which becomes bit 40.
    for (; end - at >= 64; at += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(buf + at);
        uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), lf)));
        uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), lf)));
        uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), lf)));
        uint64_t m3 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), lf)));
        words_[at >> 6] = m0 | m1 << 16 | m2 << 32 | m3 << 48;
    }
#endif
    // The rest byte by byte, into words of their own (the last one partly).
    for (; at < end; at += 64) {
        uint64_t bits = 0;
        // The final word may be partial: its bits past end stay clear.
        size_t n = end - at < 64 ? end - at : 64;
        for (size_t i = 0; i < n; i++) bits |= uint64_t{buf[at + i] == '\n'} << i;
        words_[at >> 6] = bits;
    }
}

}  // namespace tavlolog
