#include "tools/tavlolog/folder_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tools/tavlolog/lane.h"
#include "tools/tavlolog/line_parse.h"

namespace tavlolog {

namespace {

// Whether the file's last byte is not a line feed (a cut line at its end).
bool ends_inside_line(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    char last = '\n';
    bool cut = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
               pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    close(fd);
    return cut;
}

// The first line of the file after its header (and a held piece's note line),
// when it cannot be a line of its type by itself: the rest of a cut line.
bool opening_rest(const Piece& piece, Source source, bool held, std::string* rest) {
    int fd = open(piece.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    std::unique_ptr<char[]> buf(new char[Lane::kWindow]);
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, buf.get(), Lane::kWindow, 0) : -1;
    close(fd);
    if (n <= 0) return false;
    std::string_view text(buf.get(), static_cast<size_t>(n));
    for (bool note_allowed = held;;) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::string_view zone;
        bool note = note_allowed && note_start(line) == 0;
        note_allowed = false;
        if (nl != std::string_view::npos && (note || parse_header(line, &zone))) {
            text.remove_prefix(nl + 1);
            continue;
        }
        // A note belongs to its own held file: text holding one is no rest.
        if (note_start(line) != std::string_view::npos) return false;
        ParsedLine p;
        if (source == SRC_KERNEL ? parse_kernel(line, &p) : source != SRC_BT && parse_threadtime(line, &p))
            return false;
        rest->assign(line.data(), line.size());
        return true;
    }
}

// Pairs the same type's lanes of two sections.
void pair(SectionFiles* before, SectionFiles* after) {
    for (LaneFiles& from : before->lanes) {
        // The file's end and the next file's start, not a boot's part of one.
        if (from.pieces.empty() || from.pieces.back().end != UINT64_MAX) continue;
        for (LaneFiles& to : after->lanes) {
            if (to.source != from.source || to.pieces.empty() || to.pieces.front().begin != 0) continue;
            std::string rest;
            if (ends_inside_line(from.pieces.back().path) &&
                opening_rest(to.pieces.front(), to.source, to.base_path.empty(), &rest)) {
                from.has_continuation = true;
                from.continuation = rest;
                to.skip_opening_line = true;
            }
        }
    }
}

}  // namespace

void join_across_folder_switches(std::vector<RunFolder>* runs) {
    for (size_t r = 0; r < runs->size(); r++) {
        std::vector<SectionFiles>& s = (*runs)[r].sections;
        if (s.empty()) continue;
        // A held section of the run's own boot right before the run: the run
        // was moved out of that holding folder.
        if (s.size() >= 2 && s[s.size() - 2].same_boot) pair(&s[s.size() - 2], &s.back());
        // The run moved into the fast power-off's holding folder: its rest is
        // in the next run folder's ".hbr" pieces.
        if (r + 1 < runs->size())
            for (SectionFiles& next : (*runs)[r + 1].sections)
                if (next.name == "hbr") {
                    pair(&s.back(), &next);
                    break;
                }
    }
}

}  // namespace tavlolog
