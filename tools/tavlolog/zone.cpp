#include "tools/tavlolog/zone.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <set>
#include <utility>

namespace tavlolog {

namespace {

// The zone the C library's local time functions now follow.
std::string g_selected;
bool g_any_selected = false;

}  // namespace

bool zone_known(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    const char* dir = getenv("TZDIR");
    std::string path = std::string(dir != nullptr && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view lasting_zone_name(const std::string& name) {
    static std::mutex mutex;
    static std::set<std::string> names;  // a set's nodes stay where they are
    std::lock_guard<std::mutex> lock(mutex);
    return *names.insert(name).first;
}

Zone::Zone(const std::string& name) : name_(name), known_(zone_known(name)) {}

void Zone::select() const {
    if (g_any_selected && g_selected == name_) return;
    // ":name" reads the zone file; an unknown zone is taken as UTC.
    setenv("TZ", known_ ? (":" + name_).c_str() : "UTC0", 1);
    tzset();
    g_selected = name_;
    g_any_selected = true;
}

Zone::Local Zone::exact(int64_t local_s) {
    // The offsets a day either side: a local time takes one of them, both
    // (the hour the clock goes back) or neither (the hour it jumps over).
    int32_t before = offset_of_instant(local_s - 86400), after = offset_of_instant(local_s + 86400);
    bool first = offset_of_instant(local_s - before) == before;
    bool second = before != after && offset_of_instant(local_s - after) == after;
    Local r;
    if (first && second) {
        r.kind = Local::REPEATED;
        r.offset = before > after ? before : after;
        r.second_offset = before > after ? after : before;
    } else if (first || second) {
        r.offset = first ? before : after;
    } else {
        // Jumped over: the instant of the jump, found between the two readings.
        r.kind = Local::SKIPPED;
        r.offset = before;
        int64_t lo = local_s - after, hi = local_s - before;  // before the jump, after it
        if (lo > hi) std::swap(lo, hi);
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            (offset_of_instant(mid) == before ? lo : hi) = mid;
        }
        r.jump_s = hi;
    }
    return r;
}

Zone::Local Zone::local(int64_t local_s) {
    if (!known_) return Local();
    int64_t hour = local_s >= 0 ? local_s / 3600 : (local_s - 3599) / 3600;
    if (hour == local_hour_) {
        Local r;
        r.offset = local_offset_;
        return r;
    }
    // An hour that begins and ends on one offset, taken by no change, is
    // cached whole; the hours around a change are looked at line by line.
    Local start = exact(hour * 3600), end = exact(hour * 3600 + 3599);
    if (start.kind == Local::ONE && end.kind == Local::ONE && start.offset == end.offset) {
        local_hour_ = hour;
        local_offset_ = start.offset;
        return start;
    }
    return exact(local_s);
}

int32_t Zone::offset_of_instant(int64_t utc_s) {
    if (!known_) return 0;
    int64_t hour = utc_s >= 0 ? utc_s / 3600 : (utc_s - 3599) / 3600;
    if (hour == utc_hour_) return utc_offset_;
    select();
    auto offset_at = [](int64_t s) {
        time_t t = static_cast<time_t>(s);
        struct tm tm;
        return localtime_r(&t, &tm) == nullptr ? 0 : static_cast<int32_t>(tm.tm_gmtoff);
    };
    // Cached for the hour only when no change falls inside it (some zones
    // change on the half hour).
    int32_t start = offset_at(hour * 3600), end = offset_at(hour * 3600 + 3599);
    if (start != end) return offset_at(utc_s);
    utc_offset_ = start;
    utc_hour_ = hour;
    return utc_offset_;
}

}  // namespace tavlolog
