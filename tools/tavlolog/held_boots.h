// The boots one held file holds. The copy appends every held piece after a
// note line, and the pieces of several boots to one file (the other boots'
// folders one after the other into ".otherboot"), so a note starts a piece,
// and a piece starts a boot only where its lines show one: the kernel's boot
// clock beginning again, the Android collector's start marker opening the
// piece, or the phone's clock going back more than an hour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavlolog/run_folder.h"

namespace tavlolog {

struct HeldPiece {
    uint64_t begin = 0;       // the offset of its note line (0 for the file's start)
    bool boot_start = false;  // its lines show a boot beginning
    bool has_time = false;    // an Android piece: its first line's local time
    int64_t local_s = 0;      // comparable between pieces, the turn of the year kept
};

// The pieces of a held file of the type, in order.
std::vector<HeldPiece> held_pieces(const std::string& path, Source source);

// Splits each held section whose files hold several boots into one section
// per boot, in the order recorded; said once when the types of a section tell
// its boots apart differently.
void split_held_boots(RunFolder* run);

}  // namespace tavlolog
