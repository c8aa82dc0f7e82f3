#include "tools/tavlolog/line_parse.h"

#include <cstring>

namespace tavlolog {

namespace {

constexpr std::string_view kBeginning = "--------- beginning of ";
constexpr std::string_view kHeader = "-----timezone: ";
constexpr std::string_view kNotePrefix = "TavloLog in ";
// The notes the copy writes; a longer line ending in one was cut before it.
constexpr std::string_view kNotes[] = {
    "TavloLog in Normal",
    "TavloLog in Low Nand Storage, some or all boot(hbr) logs are NOT saved!!!",
};

// What a line says before it is read. Copied from here rather than built on
// the stack: the copy of a fresh one there waited on its own small stores.
const ParsedLine kFresh{};

bool digit(char c) { return c >= '0' && c <= '9'; }

// n digits at p as a number, or -1.
int digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!digit(p[i])) return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The priority of a capital letter (by table: the letters come in no
// order a branch could learn).
int priority_of_letter(char c) {
    static const int8_t kLetters[26] = {
        -1, -1, -1, 7, 3, 2, -1, -1, 6, -1, -1, -1, -1,          // A..M: D E F I
        -1, -1, -1, -1, -1, -1, -1, -1, PRIO_VERBOSE, 4, -1, -1, -1,  // N..Z: V W
    };
    return c >= 'A' && c <= 'Z' ? kLetters[c - 'A'] : PRIO_NONE;
}

// The fields' widths vary from line to line (padded numbers and tags), so
// byte loops over them mispredict; eight bytes are looked at at once instead.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWords = true;
#else
constexpr bool kWords = false;
#endif
constexpr uint64_t kOnes = 0x0101010101010101ULL;

inline uint64_t load8(const char* p) {
    uint64_t x;
    memcpy(&x, p, 8);
    return x;
}

// Of eight bytes at p: how many spaces lead (8: all are).
inline int leading_spaces(const char* p) {
    uint64_t other = load8(p) ^ (kOnes * ' ');
    return other == 0 ? 8 : __builtin_ctzll(other) >> 3;
}

// The digits leading eight bytes at p: their count (8: maybe more follow),
// and their value.
__attribute__((always_inline)) inline int leading_digits(const char* p, uint64_t* value) {
    uint64_t y = load8(p) ^ (kOnes * '0');  // a digit's byte is now its value
    // Bytes of 10 or more: the high bit set (no carry passes between bytes).
    uint64_t other = (((y & (kOnes * 0x7f)) + kOnes * 0x76) | y) & (kOnes * 0x80);
    int n = other == 0 ? 8 : __builtin_ctzll(other) >> 3;
    if (n == 0) {
        *value = 0;
        return 0;
    }
    // The digits into the top bytes, zeros before them; then pairs, fours, eights.
    uint64_t v = y << (8 * (8 - n));
    v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffULL;
    v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffULL;
    v = (v * 10000 + (v >> 32)) & 0xffffffffULL;
    *value = v;
    return n;
}

// Up to `most` digits (eight or more) at p, eight at a time where the line has
// the bytes: p moves past them; their count, and their value in *value.
__attribute__((always_inline)) inline int read_digits(const char*& p, const char* end, int most, uint64_t* value) {
    int n = kWords && end - p >= 8 ? leading_digits(p, value) : 8;
    if (n < 8) {
        p += n;
        return n;
    }
    uint64_t v = 0;
    const char* start = p;
    const char* stop = end - p > most ? p + most : end;
    for (; p < stop && digit(*p); p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
    *value = v;
    return static_cast<int>(p - start);
}

}  // namespace

int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int* year, int* month, int* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

bool parse_threadtime(std::string_view line, ParsedLine* out) {
    *out = kFresh;
    if (!line.empty() && line[0] == '-' && line.substr(0, kBeginning.size()) == kBeginning) {
        out->kind = KIND_MARKER;
        out->message = line;
        return true;
    }
    const char* p = line.data();
    const char* end = p + line.size();
    // The shortest line: "MM-DD HH:MM:SS.mmm 1 1 I : ".
    if (line.size() >= 5 && p[4] == '-' && digits(p, 4) >= 0) {
        out->year = digits(p, 4);
        p += 5;
    }
    if (end - p < 27 || p[2] != '-' || p[5] != ' ' || p[8] != ':' || p[11] != ':' || p[14] != '.') return false;
    out->month = digits(p, 2);
    out->day = digits(p + 3, 2);
    out->hour = digits(p + 6, 2);
    out->minute = digits(p + 9, 2);
    out->second = digits(p + 12, 2);
    if (out->month < 1 || out->month > 12 || out->day < 1 || out->day > 31 || out->hour < 0 || out->hour > 23 ||
        out->minute < 0 || out->minute > 59 || out->second < 0 || out->second > 60)
        return false;
    p += 15;
    int frac = 0, n = 0;
    for (; p < end && digit(*p) && n < 9; p++, n++) frac = frac * 10 + (*p - '0');
    if (n != 3 && n != 6 && n != 9) return false;
    out->nanos = frac * (n == 3 ? 1000000 : n == 6 ? 1000 : 1);
    int32_t ids[2];
    for (int32_t& id : ids) {
        if (p >= end || *p != ' ') return false;
        int spaces = kWords && end - p >= 8 ? leading_spaces(p) : 0;
        p += spaces;
        if (spaces == 0 || spaces == 8)
            while (p < end && *p == ' ') p++;
        uint64_t v = 0;
        if (read_digits(p, end, 10, &v) == 0 || v > INT32_MAX) return false;
        id = static_cast<int32_t>(v);
    }
    if (end - p < 4 || p[0] != ' ' || p[2] != ' ') return false;
    char letter = p[1];
    if (letter < 'A' || letter > 'Z') return false;
    p += 3;
    // The tag is padded to 8 and followed by ": "; a tag may hold spaces.
    const char* colon = p;
    while ((colon = static_cast<const char*>(memchr(colon, ':', static_cast<size_t>(end - colon)))) != nullptr &&
           (colon + 1 == end || colon[1] != ' '))
        colon++;
    const char* tag_end;
    if (colon != nullptr) {
        tag_end = colon;
        out->message = std::string_view(tag_end + 2, static_cast<size_t>(end - tag_end - 2));
    } else if (end - p >= 1 && end[-1] == ':') {
        tag_end = end - 1;  // an empty message
    } else {
        return false;
    }
    const char* tag_last = tag_end;
    if (kWords && tag_end - p >= 8) {
        // The padding: the spaces that end the eight bytes before the tag's end.
        uint64_t other = load8(tag_end - 8) ^ (kOnes * ' ');
        tag_last -= other == 0 ? 8 : __builtin_clzll(other) >> 3;
    }
    if (tag_last == tag_end - 8 || !kWords || tag_end - p < 8)
        while (tag_last > p && tag_last[-1] == ' ') tag_last--;
    out->tag = std::string_view(p, static_cast<size_t>(tag_last - p));
    out->priority = static_cast<int8_t>(priority_of_letter(letter));
    out->pid = ids[0];
    out->tid = ids[1];
    out->has_local = true;
    out->kind = KIND_LINE;
    return true;
}

bool parse_kernel(std::string_view line, ParsedLine* out) {
    *out = kFresh;
    const char* p = line.data();
    const char* end = p + line.size();
    if (p >= end || *p != '<') return false;
    int level = 0, n = 0;
    for (p++; p < end && digit(*p) && n < 4; p++, n++) level = level * 10 + (*p - '0');
    if (n == 0 || p >= end || *p != '>') return false;
    p++;
    out->priority = static_cast<int8_t>(level & 7);  // facility * 8 + level
    if (p < end && *p == '[') {
        const char* q = p + 1;
        while (q < end && *q == ' ') q++;
        uint64_t secs_v = 0, frac_v = 0;
        int sd = read_digits(q, end, 12, &secs_v), fd = 0;
        if (sd > 0 && q < end && *q == '.') {
            q++;
            fd = read_digits(q, end, 9, &frac_v);
        }
        int64_t secs = static_cast<int64_t>(secs_v), frac = static_cast<int64_t>(frac_v);
        if (sd > 0 && fd > 0 && q < end && *q == ']' && secs < MAX_TIME_S) {
            static const int64_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                               10000,      1000,      100,      10,      1};
            out->uptime_ns = secs * 1000000000 + frac * kScale[fd];
            p = q + 1;
            if (p < end && *p == ' ') p++;
        }
    }
    out->message = std::string_view(p, static_cast<size_t>(end - p));
    out->kind = KIND_LINE;
    return true;
}

bool parse_header(std::string_view line, std::string_view* zone) {
    if (line.empty() || line[0] != '-' || line.substr(0, kHeader.size()) != kHeader) return false;
    *zone = line.substr(kHeader.size());
    return true;
}

size_t note_start(std::string_view line) {
    if (line.substr(0, kNotePrefix.size()) == kNotePrefix) return 0;
    for (std::string_view note : kNotes) {
        if (line.size() > note.size() && line.substr(line.size() - note.size()) == note)
            return line.size() - note.size();
    }
    return std::string_view::npos;
}

const char* priority_name(int priority) {
    static const char* const names[] = {"emerg", "alert", "crit", "err", "warning",
                                        "notice", "info", "debug", "verbose"};
    return priority >= 0 && priority <= PRIO_VERBOSE ? names[priority] : "";
}

char priority_letter(int priority) {
    static const char letters[] = "FFFEWIIDV";
    return priority >= 0 && priority <= PRIO_VERBOSE ? letters[priority] : '-';
}

}  // namespace tavlolog
