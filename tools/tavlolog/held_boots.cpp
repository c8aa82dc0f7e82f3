#include "tools/tavlolog/held_boots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "tools/tavlolog/lane.h"
#include "tools/tavlolog/line_parse.h"
#include "tools/tavlolog/warnings.h"

namespace tavlolog {

namespace {

constexpr int64_t kClockBack = 3600;       // more than the hour daylight saving gives back
constexpr int64_t kHalfYear = 183 * 86400;  // further back: the turn of the year

// What the scan knows of the pieces so far.
class PieceScan {
  public:
    explicit PieceScan(Source source) : source_(source) { pieces_.push_back(HeldPiece()); }

    void line(std::string_view line, uint64_t offset) {
        size_t note = note_start(line);
        if (note != std::string_view::npos) {
            // The file's first note opens the first piece.
            if (seen_ || note > 0) pieces_.push_back(HeldPiece());
            pieces_.back().begin = offset + note;
            seen_ = opening_ = true;
            return;
        }
        seen_ = true;
        std::string_view zone;
        if (parse_header(line, &zone)) return;
        ParsedLine p;
        bool opening = opening_;
        opening_ = false;
        HeldPiece& piece = pieces_.back();
        if (source_ == SRC_KERNEL) {
            if (!parse_kernel(line, &p) || p.uptime_ns < 0) return;
            // The first timed line of a piece decides.
            if (!piece.has_time && has_last_ && p.uptime_ns < last_) piece.boot_start = true;
            piece.has_time = true;
            last_ = p.uptime_ns;
            has_last_ = true;
            return;
        }
        if (source_ == SRC_BT || !parse_threadtime(line, &p)) return;
        if (p.kind == KIND_MARKER) {
            // The collector's first words when it starts: at a piece's top, a new run.
            if (opening) piece.boot_start = true;
            return;
        }
        int64_t local = ((p.month * 32 + p.day) * 24 + p.hour) * 3600 + p.minute * 60 + p.second;
        // Kept comparable across the turn of the year (the years it turned).
        if (has_last_ && local + year_ < last_ - kHalfYear) year_ += 400 * 86400;
        local += year_;
        if (!piece.has_time) {
            if (has_last_ && local < last_ - kClockBack) piece.boot_start = true;
            piece.has_time = true;
            piece.local_s = local;
        }
        last_ = local;
        has_last_ = true;
    }

    std::vector<HeldPiece>& pieces() { return pieces_; }

  private:
    Source source_;
    std::vector<HeldPiece> pieces_;
    bool seen_ = false;     // a line was looked at
    bool opening_ = false;  // the next line opens a piece
    bool has_last_ = false;
    int64_t last_ = 0, year_ = 0;
};

struct Boots {
    const LaneFiles* lane;
    std::vector<HeldPiece> pieces;
    std::vector<size_t> first;  // the index of each boot's first piece
};

// Splits a held section's lanes into its boots; false when it holds one.
bool split_section(const SectionFiles& section, const std::string& run_path, std::vector<SectionFiles>* out) {
    std::vector<Boots> lanes;
    size_t most = 1;
    const Boots* reference = nullptr;  // an Android lane that tells them all apart
    std::vector<const LaneFiles*> whole;  // not one held file: left as it is
    for (const LaneFiles& l : section.lanes) {
        if (l.pieces.size() != 1 || l.pieces[0].begin != 0) {
            whole.push_back(&l);
            continue;
        }
        Boots b{&l, held_pieces(l.pieces[0].path, l.source), {}};
        for (size_t i = 0; i < b.pieces.size(); i++)
            if (i == 0 || b.pieces[i].boot_start) b.first.push_back(i);
        most = std::max(most, b.first.size());
        lanes.push_back(b);
    }
    if (most == 1) return false;
    for (const Boots& b : lanes)
        if (b.first.size() == most && b.lane->source != SRC_KERNEL && (reference == nullptr)) reference = &b;
    out->assign(most, SectionFiles());
    for (size_t k = 0; k < most; k++) {
        (*out)[k].name = section.name;
        // Only the last boot of the file can be the run's own.
        (*out)[k].same_boot = section.same_boot && k + 1 == most;
    }
    for (const LaneFiles* l : whole) (*out)[0].lanes.push_back(*l);
    std::string unsure;
    for (const Boots& b : lanes) {
        // The boot of each piece: by the lane's own starts, else by the
        // reference lane's boots' first times, else all with the first boot.
        std::vector<size_t> boot_of(b.pieces.size(), 0);
        bool own = b.first.size() == most;
        bool by_time = !own && reference != nullptr && b.lane->source != SRC_KERNEL && b.lane->source != SRC_BT;
        if (!own && !by_time) unsure += (unsure.empty() ? "" : ", ") + b.lane->pieces[0].name;
        size_t boot = 0;
        for (size_t i = 0; i < b.pieces.size(); i++) {
            if (own) {
                if (boot + 1 < most && b.first[boot + 1] == i) boot++;
            } else if (by_time && b.pieces[i].has_time) {
                while (boot + 1 < most && reference->pieces[reference->first[boot + 1]].has_time &&
                       reference->pieces[reference->first[boot + 1]].local_s <= b.pieces[i].local_s)
                    boot++;
            }
            boot_of[i] = boot;
        }
        for (size_t i = 0; i < b.pieces.size(); i++) {
            if (i > 0 && boot_of[i] == boot_of[i - 1]) continue;
            size_t j = i;
            while (j + 1 < b.pieces.size() && boot_of[j + 1] == boot_of[i]) j++;
            Piece piece = b.lane->pieces[0];
            piece.begin = b.pieces[i].begin;
            piece.end = j + 1 < b.pieces.size() ? b.pieces[j + 1].begin : UINT64_MAX;
            (*out)[boot_of[i]].lanes.push_back(LaneFiles(b.lane->source, "", {piece}));
        }
    }
    if (!unsure.empty())
        warn("%s: the held \"%s\" logs hold %zu boots, which %s does not tell apart: its lines are shown with "
             "the first",
             run_path.c_str(), section.name.c_str(), most, unsure.c_str());
    return true;
}

}  // namespace

std::vector<HeldPiece> held_pieces(const std::string& path, Source source) {
    PieceScan scan(source);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return scan.pieces();  // the lane says why it cannot be read
    }
    std::unique_ptr<char[]> buf(new char[Lane::kWindow]);
    size_t pos = 0, end = 0;
    uint64_t at = 0;  // the file offset of buf[0]
    for (;;) {
        char* nl = static_cast<char*>(memchr(buf.get() + pos, '\n', end - pos));
        if (nl != nullptr || (pos == 0 && end == Lane::kWindow)) {
            // A line longer than the window is looked at in pieces, as the lane shows it.
            size_t len = nl != nullptr ? static_cast<size_t>(nl - (buf.get() + pos)) : end;
            scan.line(std::string_view(buf.get() + pos, len), at + pos);
            pos += len + (nl != nullptr);
            continue;
        }
        memmove(buf.get(), buf.get() + pos, end - pos);
        at += pos;
        end -= pos;
        pos = 0;
        ssize_t n = read(fd, buf.get() + end, Lane::kWindow - end);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        end += static_cast<size_t>(n);
    }
    if (end > pos) scan.line(std::string_view(buf.get() + pos, end - pos), at + pos);
    close(fd);
    return scan.pieces();
}

void split_held_boots(RunFolder* run) {
    std::vector<SectionFiles> sections;
    for (SectionFiles& s : run->sections) {
        std::vector<SectionFiles> boots;
        if (s.name.empty() || !split_section(s, run->path, &boots)) {
            sections.push_back(s);
            continue;
        }
        sections.insert(sections.end(), boots.begin(), boots.end());
    }
    run->sections.swap(sections);
}

}  // namespace tavlolog
