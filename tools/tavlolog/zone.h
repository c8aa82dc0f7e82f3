// The rules of a named time zone from the system's zone data: what a local
// time (the phone's threadtime lines) maps to, and the offset of an instant
// (kernel lines). Lookups are cached for their hour, so a zone costs a system
// call only when the hour changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlolog {

class Zone {
  public:
    // A zone the host does not know (or no name) is UTC; known() tells.
    explicit Zone(const std::string& name);
    bool known() const { return known_; }
    const std::string& name() const { return name_; }
    // What a local time (seconds since the epoch as if it were UTC) maps to.
    struct Local {
        enum Kind { ONE, REPEATED, SKIPPED } kind = ONE;
        // ONE: its offset (seconds east of UTC). REPEATED (the hour the clock
        // goes back): the offset of its first pass and of its second, whose
        // instant is the later. SKIPPED (the clock jumped over it): the offset
        // before the jump in `offset`, the instant of the jump in `jump_s`.
        int32_t offset = 0, second_offset = 0;
        int64_t jump_s = 0;
    };
    Local local(int64_t local_s);
    // Seconds east of UTC in force at the instant (seconds since the epoch).
    int32_t offset_of_instant(int64_t utc_s);

  private:
    void select() const;
    std::string name_;
    bool known_ = false;
    Local exact(int64_t local_s);
    int64_t local_hour_ = INT64_MIN, utc_hour_ = INT64_MIN;
    int32_t local_offset_ = 0, utc_offset_ = 0;
};

// Whether the system's zone data holds the zone (TZDIR, else /usr/share/zoneinfo).
bool zone_known(const std::string& name);
// The name kept for the program's life: entries carry it beyond their lane's
// zone (lines held for reordering, a later file of another zone).
std::string_view lasting_zone_name(const std::string& name);

}  // namespace tavlolog
