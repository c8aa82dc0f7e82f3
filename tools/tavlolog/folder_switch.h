// A line cut where the daemon moved a running run into another folder: the
// writer switches between two chunks, so a chunk that ended inside a line
// leaves its start at the end of the old folder's file and its rest after the
// header of the new one's. The old folder is a holding folder whose files come
// back as held pieces: the run moved from /data onto the card continues a
// held section of its own boot (".boot", ".kelm_boot") in the same run folder,
// and a run moved into /data for a fast power-off continues in the ".hbr"
// pieces that the next boot's run folder holds.
#pragma once

#include <vector>

#include "tools/tavlolog/run_folder.h"

namespace tavlolog {

// Marks the lines cut across such a move in the runs (in reading order, their
// sections ordered): the lane before gets the rest to join to its cut end,
// the lane after leaves its opening rest out. Only a section and the one its
// stream moved into are paired, each type with its own type, and only where
// the rest cannot be a line of that type by itself.
void join_across_folder_switches(std::vector<RunFolder>* runs);

}  // namespace tavlolog
