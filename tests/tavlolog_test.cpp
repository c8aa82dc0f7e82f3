// tavlolog's reader: run folders written as data, read through the same
// command line and merge as the program, each entry rendered in one short line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tavlolog/options.h"
#include "tools/tavlolog/output.h"
#include "tools/tavlolog/run_folder.h"
#include "tools/tavlolog/timeline.h"
#include "tools/tavlolog/warnings.h"

using namespace tavlolog;

namespace {

// Tests for the log reader that write run folders into a temporary directory, parse a command line
// with parse_options, find the runs, and read the merged timeline into a Recorder sink. The
// Recorder renders each entry as one compact line, so a whole case is checked as one string, and
// only the warnings given during that case are checked. Further tests send a single Entry through
// the text and JSON sinks to check escaping, write to /dev/full to check that a failed write is
// reported by finish(), and follow a folder from a second thread while the test appends, rotates
// and adds a run.
std::string H(const char* zone = "GMT") { return std::string("-----timezone: ") + zone + "\n"; }
std::string line(const char* when, const char* rest) { return std::string(when) + "  100  101 " + rest + "\n"; }
// Midnight of 2026-01-01 UTC as the boot's recorded start.
const std::string kProps = "<< system properties >>\n[debug.TQ.boot_wallclock]: [1767225600.000000000]\n";

// Owns a unique directory under /tmp for one test and deletes it with everything inside when it
// goes out of scope.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/tavlolog_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the tree through the shell; the path is quoted, and mkdtemp's template contains no
    // quote character.
    ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
};

// Appends to a file, creating it if needed, so repeated calls grow a log the way a writer would,
// which the follow test relies on; the content "<dir>" makes a directory at that path instead,
// giving the reader an entry it cannot read as a file.
void write_file(const std::string& path, const std::string& content) {
    if (content == "<dir>") {
        mkdir(path.c_str(), 0755);
        return;
    }
    // Binary mode writes bytes such as NUL and 0xff unchanged.
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// "M 2026-01-01T00:00:01.000Z tag: message", "K +10.250000 ...", "B - ...";
// markers #, notes =, hex x, malformed ? with their file@offset.
class Recorder : public Sink {
  public:
    // When where is set, every entry shows its file@offset, not only hex and malformed ones.
    explicit Recorder(bool where = false) : where_(where) {}
    // Held boots are numbered below zero and get a "-- N name" header, such as "-- -1 hbr"; the
    // run itself, boot 0, gets no header.
    void section(const SectionInfo& s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Guarded by the mutex because in the follow test the reader thread writes while the test
        // thread polls text().
        if (s.boot != 0) text_ += "-- " + std::to_string(s.boot) + " " + s.name + "\n";
    }
    void entry(const Entry& e) override {
        // The first column is the source's letter, such as M, K, R, E or B in the expected
        // strings.
        std::string t(1, SOURCE_LETTER[e.source]);
        t += ' ';
        if (e.has_instant) {
            // The expected strings show local time with a 'T' separator and milliseconds, followed
            // by the zone that is appended below.
            time_.local(t, e.instant_ns, e.utc_offset_s, 'T', 3);
            char zone[16];
            // The offset is formatted from its absolute value: utc_offset_s 7200 gives 7200/3600 =
            // 2 hours and 7200/60%60 = 0 minutes, so "+02:00"; -3600 gives "-01:00". The %100
            // keeps the hours to two digits.
            int a = e.utc_offset_s < 0 ? -e.utc_offset_s : e.utc_offset_s;
            snprintf(zone, sizeof(zone), "%c%02d:%02d", e.utc_offset_s < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
            t += e.utc_offset_s == 0 ? "Z" : zone;
        } else if (e.source == SRC_KERNEL) {
            char up[32];
            snprintf(up, sizeof(up), "+%lld.%06lld", static_cast<long long>(e.instant_ns / 1000000000),
                     static_cast<long long>(e.instant_ns % 1000000000 / 1000));
            t += up;
        } else {
            // Any other entry without an instant shows "-".
            t += '-';
        }
        t += ' ';
        // Indexed by kind: index 0 is a plain line and is left unmarked by the check below,
        // followed by the marker, note, hex and malformed marks that the class comment lists.
        static const char marks[] = " #=x?";
        if (e.kind != KIND_LINE) t += marks[e.kind];
        // The file@offset position is what tells a maintainer where bad input sits, so hex and
        // malformed entries always show it.
        if (e.kind == KIND_MALFORMED || e.kind == KIND_HEX || where_)
            t += std::string(e.file) + "@" + std::to_string(e.offset) + " ";
        if (!e.tag.empty()) t += std::string(e.tag) + ": ";
        t += std::string(e.message) + "\n";
        // The line is built outside the lock, so only the append to text_ is serialized.
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += t;
    }
    // Returns a copy taken under the lock, which lets the follow test poll while the reader thread
    // appends.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    bool where_;
    TimeFormat time_;
    std::mutex mutex_;
    std::string text_;
};

struct Case {
    const char* name;
    // Each path is relative to the temporary directory and goes at most one folder deep, because
    // the test creates only the immediate parent.
    std::vector<std::pair<std::string, std::string>> files;  // "APLog_.../main_log", content
    std::vector<std::string> args;                          // the command line's options
    // The full rendered output, in merge order, that the case must produce.
    std::string want;
    // An empty string skips the check; otherwise some warning given during the case must contain
    // this text.
    const char* warning = "";  // a warning that must be given
    bool where = false;        // render every entry's file@offset
};

// Makes gtest print only the case name for a failing parameter, instead of a byte dump of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The run folder name for the filter rows; it gives the year that month-day times are read in.
const char kRun[] = "APLog_2026_0101_000500/";

// A folder for the filter rows: priorities, tags, pids, times and sources mixed.
const std::vector<std::pair<std::string, std::string>> kMixed = {
    {std::string(kRun) + "properties", kProps},
    {std::string(kRun) + "main_log",
     H() + line("01-01 00:01:00.000", "I net     : up") + line("01-01 00:02:00.000", "W net     : slow") +
         "01-01 00:03:00.000     7     7 E wifi    : time out\n" + line("01-01 00:04:00.000", "E net     : timeout")},
    {std::string(kRun) + "radio_log", H() + line("01-01 00:02:30.000", "D ril     : ping")},
    {std::string(kRun) + "kernel_log", H() + "<4>[  150.000000] usb warn\n<6>[  210.000000] usb info\n"},
    {std::string(kRun) + "main_log.hbr", "TavloLog in Normal\n" + H() + line("12-31 23:00:00.000", "E net     : held")},
};

// The hour the clock goes back in Berlin, and a radio log kept in GMT.
const std::vector<std::pair<std::string, std::string>> kRepeatedHour = {
    {"APLog_2026_1025_120000/main_log",
     H("Europe/Berlin") + line("10-25 02:30:00.000", "I a       : first") +
         line("10-25 02:29:59.900", "I a       : a buffer behind") +
         line("10-25 02:59:59.500", "I a       : end of summer") + line("10-25 02:00:00.500", "I a       : again") +
         line("10-25 02:30:00.000", "I a       : second") + line("10-25 03:00:00.000", "I a       : winter")},
    {"APLog_2026_1025_120000/radio_log",
     H("GMT") + line("10-25 00:45:00.000", "I r       : r1") + line("10-25 01:15:00.000", "I r       : r2")},
};

// One row per behaviour. Within each want, held pieces come first under "-- -N name" headers,
// oldest first (the lowest N first), followed by the run's own entries without a header. An "="
// entry is the collector's note that opens a held piece, "#" is a buffer marker, and "?" and "x"
// are malformed and hex entries shown with their position. Several rows share kMixed or
// kRepeatedHour and differ only in their options.
const Case kCases[] = {
    {"TheYearComesFromTheFolderAndTurnsAtNewYear",
     {{"APLog_2026_0101_000500/main_log", H() + line("12-31 23:59:59.000", "I a       : old year") +
                                              line("01-01 00:00:01.000", "I a       : new year")},
      {"APLog_2025_1231_235000/main_log", H() + line("01-01 00:00:02.000", "I a       : next year")}},
     {},
     "M 2026-01-01T00:00:02.000Z a: next year\n"
     "M 2025-12-31T23:59:59.000Z a: old year\nM 2026-01-01T00:00:01.000Z a: new year\n"},
    // A time the clock jumped over is put at the jump.
    {"TheHeadersZoneWithItsDaylightSaving",
     {{"APLog_2026_0329_120000/main_log", H("Europe/Berlin") + line("03-29 01:59:59.000", "I a       : winter") +
                                              line("03-29 02:30:00.000", "I a       : skipped") +
                                              line("03-29 03:00:00.000", "I a       : summer")},
      {"APLog_2026_0329_120000/radio_log", H("GMT") + line("03-29 00:59:59.500", "I r       : between")}},
     {},
     "M 2026-03-29T01:59:59.000+01:00 a: winter\nR 2026-03-29T00:59:59.500Z r: between\n"
     "M 2026-03-29T02:00:00.000+01:00 a: skipped\nM 2026-03-29T03:00:00.000+02:00 a: summer\n"},
    // The hour the clock goes back: the file, begun in that hour, keeps its order.
    {"TheRepeatedHourKeepsTheFilesOrder",
     kRepeatedHour,
     {},
     "M 2026-10-25T02:29:59.900+02:00 a: a buffer behind\nM 2026-10-25T02:30:00.000+02:00 a: first\n"
     "R 2026-10-25T00:45:00.000Z r: r1\nM 2026-10-25T02:59:59.500+02:00 a: end of summer\n"
     "M 2026-10-25T02:00:00.500+01:00 a: again\nR 2026-10-25T01:15:00.000Z r: r2\n"
     "M 2026-10-25T02:30:00.000+01:00 a: second\nM 2026-10-25T03:00:00.000+01:00 a: winter\n"},
    {"AZoneTheHostDoesNotKnowIsUtcWithAWarning",
     {{"APLog_2026_0101_000500/main_log", H("Mars/Olympus") + line("01-01 00:00:01.000", "I a       : red")}},
     {},
     "M 2026-01-01T00:00:01.000Z a: red\n",
     "\"Mars/Olympus\""},
    {"KernelLinesTakeTheBootsRecordedStart",
     {{"APLog_2026_0101_000500/properties", kProps},
      {"APLog_2026_0101_000500/kernel_log", H() + "<3>[   10.250000] k err\n<14>[   11.000000] k user\n"},
      {"APLog_2026_0101_000500/main_log", H() + line("01-01 00:00:10.000", "I a       : before") +
                                              line("01-01 00:00:11.000", "I a       : same as kernel")}},
     {},
     "M 2026-01-01T00:00:10.000Z a: before\nK 2026-01-01T00:00:10.250Z k err\n"
     "K 2026-01-01T00:00:11.000Z k user\nM 2026-01-01T00:00:11.000Z a: same as kernel\n"},
    {"KernelLinesWithoutItFollowInTheirOwnLaneSinceBoot",
     {{"APLog_2026_0101_000500/kernel_log", H() + "<3>[   10.250000] k err\n<6>no time\n"},
      {"APLog_2026_0101_000500/main_log", H() + line("01-01 00:00:11.000", "I a       : main")}},
     {},
     "M 2026-01-01T00:00:11.000Z a: main\nK +10.250000 k err\nK +10.250000 no time\n",
     "time since boot"},
    {"ALineCutByARotationIsJoined",
     {{"APLog_2026_0101_000500/properties", kProps},
      {"APLog_2026_0101_000500/main_log.1", H() + line("01-01 00:00:01.000", "I a       : first") +
                                                "01-01 00:00:02.000  100  101 I a       : cut "},
      {"APLog_2026_0101_000500/main_log", H() + "across\n" + line("01-01 00:00:03.000", "I a       : third")},
      {"APLog_2026_0101_000500/kernel_log.1", H() + "<6>[    2.500000] ker"},
      {"APLog_2026_0101_000500/kernel_log", H() + "nel\n"}},
     {},
     "M 2026-01-01T00:00:01.000Z main_log.1@19 a: first\nM 2026-01-01T00:00:02.000Z main_log.1@66 a: cut across\n"
     "K 2026-01-01T00:00:02.500Z kernel_log.1@19 kernel\nM 2026-01-01T00:00:03.000Z main_log@26 a: third\n",
     "",
     true},
    // The run moved from its holding folder onto the card (its held ".boot" pieces
    // end inside a line), and into the fast power-off's folder (the next boot's
    // ".hbr" pieces open with a rest); a run of another boot is not glued on.
    {"ALineCutWhereTheRunMovedToAnotherFolderIsJoined",
     {{"APLog_2026_0101_000500/properties", kProps},
      {"APLog_2026_0101_000500/kernel_log.boot",
       "TavloLog in Normal\n" + H() + "<6>[    1.000000] held\n<6>[    2.500000] mo"},
      {"APLog_2026_0101_000500/kernel_log", H() + "ved\n<6>[    3.000000] run\n"},
      // Cut by an end the writer did not go on from: the next line is whole.
      {"APLog_2026_0101_000500/events_log.boot",
       "TavloLog in Normal\n" + H() + "01-01 00:00:00.500  100  101 I e       : torn"},
      {"APLog_2026_0101_000500/events_log", H() + line("01-01 00:00:05.000", "I e       : whole")},
      {"APLog_2026_0101_000500/main_log",
       H() + line("01-01 00:00:01.000", "I a       : before") + "01-01 00:00:02.000  100  101 I a       : power"},
      {"APLog_2026_0101_000500/radio_log", H() + "01-01 00:00:04.000  100  101 I r       : cut"},
      {"APLog_2026_0101_010000/main_log.hbr",
       "TavloLog in Normal\n" + H() + " off\n" + line("01-01 00:00:03.000", "I a       : in hbr")},
      {"APLog_2026_0101_010000/main_log", H() + line("01-01 01:00:00.000", "I a       : next boot")},
      {"APLog_2026_0101_010000/radio_log", H() + "tail\n"}},
     {},
     "-- -1 boot\nK +0.000000 =TavloLog in Normal\nE - =TavloLog in Normal\nE 2026-01-01T00:00:00.500Z e: torn\n"
     "K 2026-01-01T00:00:01.000Z held\nK 2026-01-01T00:00:02.500Z moved\nM 2026-01-01T00:00:01.000Z a: before\n"
     "M 2026-01-01T00:00:02.000Z a: power off\nK 2026-01-01T00:00:03.000Z run\nR 2026-01-01T00:00:04.000Z r: cut\n"
     "E 2026-01-01T00:00:05.000Z e: whole\n-- -1 hbr\nM - =TavloLog in Normal\nM 2026-01-01T00:00:03.000Z a: in hbr\n"
     "R - ?radio_log@19 tail\nM 2026-01-01T01:00:00.000Z a: next boot\n"},
    {"GenerationsOldestFirstAndAMissingOneSaid",
     {{"APLog_2026_0101_000500/main_log", H() + line("01-01 00:00:01.000", "I a       : current")},
      {"APLog_2026_0101_000500/main_log.1", H() + line("01-01 00:00:01.000", "I a       : one")},
      {"APLog_2026_0101_000500/main_log.3", H() + line("01-01 00:00:01.000", "I a       : three")},
      {"APLog_2026_0101_000500/main_log.4", H() + line("01-01 00:00:01.000", "I a       : four")}},
     {},
     "M 2026-01-01T00:00:01.000Z a: four\nM 2026-01-01T00:00:01.000Z a: three\n"
     "M 2026-01-01T00:00:01.000Z a: one\nM 2026-01-01T00:00:01.000Z a: current\n",
     "main_log.2 is missing"},
    {"HeldBootsComeBeforeTheRunOldestFirst",
     {{"APLog_2026_0101_000500/main_log", H() + line("01-01 00:05:00.000", "I a       : run")},
      {"APLog_2026_0101_000500/main_log.boot", "TavloLog in Normal\n" + H() + line("01-01 00:04:00.000", "I a       : boot")},
      // A piece cut inside a line: the next piece's note follows the cut directly.
      {"APLog_2026_0101_000500/main_log.hbr",
       "TavloLog in Normal\n" + H() + line("12-31 22:00:00.000", "I a       : hbr") +
           "12-31 22:00:01.000  100  101 I a       : cuTavloLog in Normal\n" + H() + "t\n"},
      {"APLog_2026_0101_000500/kernel_log.hbr", "TavloLog in Normal\n" + H() + "<6>[    1.000000] old boot\n"}},
     {},
     "-- -2 hbr\nM - =TavloLog in Normal\nM 2025-12-31T22:00:00.000Z a: hbr\n"
     "M 2025-12-31T22:00:00.000Z =TavloLog in Normal\nM 2025-12-31T22:00:01.000Z a: cut\n"
     "K +0.000000 =TavloLog in Normal\nK +1.000000 old boot\n"
     "-- -1 boot\nM - =TavloLog in Normal\nM 2026-01-01T00:04:00.000Z a: boot\nM 2026-01-01T00:05:00.000Z a: run\n"},
    // A note starts each held piece; a piece starts a boot where its lines show
    // one (the boot clock anew, the collector's start marker), and a type that
    // cannot tell goes by the times of one that can.
    {"SeveralBootsInOneHeldFileEachShowAsTheirOwn",
     {{"APLog_2026_0101_000500/main_log", H() + line("01-01 00:05:00.000", "I a       : run")},
      {"APLog_2026_0101_000500/kernel_log.otherboot",
       "TavloLog in Normal\n" + H() + "<6>[    1.000000] a1\nTavloLog in Normal\n" + H() +
           "<6>[    5.000000] a2\nTavloLog in Normal\n" + H() + "<6>[    0.500000] b1\n"},
      {"APLog_2026_0101_000500/main_log.otherboot",
       "TavloLog in Normal\n" + H() + "--------- beginning of main\n" + line("01-01 00:01:00.000", "I a       : a1") +
           "TavloLog in Normal\n" + H() + line("01-01 00:02:00.000", "I a       : a2") + "TavloLog in Normal\n" +
           H() + "--------- beginning of main\n" + line("01-01 00:03:00.000", "I a       : b1")},
      {"APLog_2026_0101_000500/radio_log.otherboot",
       "TavloLog in Normal\n" + H() + line("01-01 00:01:30.000", "I r       : a") + "TavloLog in Normal\n" + H() +
           line("01-01 00:03:30.000", "I r       : b")}},
     {},
     "-- -2 otherboot\nM - =TavloLog in Normal\nM - #--------- beginning of main\nR - =TavloLog in Normal\n"
     "M 2026-01-01T00:01:00.000Z a: a1\nM 2026-01-01T00:01:00.000Z =TavloLog in Normal\nR 2026-01-01T00:01:30.000Z r: a\n"
     "M 2026-01-01T00:02:00.000Z a: a2\nK +0.000000 =TavloLog in Normal\nK +1.000000 a1\n"
     "K +1.000000 =TavloLog in Normal\nK +5.000000 a2\n"
     "-- -1 otherboot\nM - =TavloLog in Normal\nM - #--------- beginning of main\nR - =TavloLog in Normal\n"
     "M 2026-01-01T00:03:00.000Z a: b1\nR 2026-01-01T00:03:30.000Z r: b\nK +0.000000 =TavloLog in Normal\nK +0.500000 b1\n"
     "M 2026-01-01T00:05:00.000Z a: run\n"},
    // The clock set back between two boots: in the order recorded all the same.
    {"HeldBootsApartByTheClockSetBackKeepTheirOrder",
     {{"APLog_2026_0101_000500/events_log.otherboot",
       "TavloLog in Normal\n" + H() + line("01-01 03:00:00.000", "I e       : a") + "TavloLog in Normal\n" + H() +
           line("01-01 00:00:10.000", "I e       : b")}},
     {},
     "-- -2 otherboot\nE - =TavloLog in Normal\nE 2026-01-01T03:00:00.000Z e: a\n"
     "-- -1 otherboot\nE - =TavloLog in Normal\nE 2026-01-01T00:00:10.000Z e: b\n"},
    {"EqualInstantsKeepTheOrderOfTheRunsFiles",
     {{"APLog_2026_0101_000500/properties", kProps},
      {"APLog_2026_0101_000500/bt_log", H() + "bt text\n"},
      {"APLog_2026_0101_000500/events_log", H() + line("01-01 00:00:05.000", "I ev      : [1]")},
      {"APLog_2026_0101_000500/radio_log", H() + line("01-01 00:00:05.000", "I r       : radio")},
      {"APLog_2026_0101_000500/main_log", H() + line("01-01 00:00:05.000", "I m       : main")},
      {"APLog_2026_0101_000500/kernel_log", H() + "<6>[    5.000000] kernel\n"}},
     {},
     "K 2026-01-01T00:00:05.000Z kernel\nM 2026-01-01T00:00:05.000Z m: main\nR 2026-01-01T00:00:05.000Z r: radio\n"
     "E 2026-01-01T00:00:05.000Z ev: [1]\nB - bt text\n"},
    {"MainLogsTwoBuffersArePutInOrder",
     {{"APLog_2026_0101_000500/main_log",
       H() + line("01-01 00:00:03.000", "I a       : c") + line("01-01 00:00:01.000", "I a       : a") +
           line("01-01 00:00:02.000", "I a       : b1") + line("01-01 00:00:02.000", "I a       : b2")}},
     {},
     "M 2026-01-01T00:00:01.000Z a: a\nM 2026-01-01T00:00:02.000Z a: b1\nM 2026-01-01T00:00:02.000Z a: b2\n"
     "M 2026-01-01T00:00:03.000Z a: c\n"},
    {"MalformedInputIsShownWhereItIs",
     {{"APLog_2026_0101_000500/main_log",
       H() + "--------- beginning of /dev/log/main\n" + line("01-01 00:00:01.000", "I a       : ok") +
           "\x01\x02 junk\n" + "01-01 00:00:02.000  100  101 I a       : no line feed"},
      {"APLog_2026_0101_000500/main_log.1", "<dir>"},
      {"APLog_2026_0101_000500/bt_log", H() + "text\n" + std::string("\x00\x01\xff\n", 4)}},
     {},
     "M - #--------- beginning of /dev/log/main\nM 2026-01-01T00:00:01.000Z a: ok\n"
     "M 2026-01-01T00:00:01.000Z ?main_log@100 \x01\x02 junk\nM 2026-01-01T00:00:02.000Z a: no line feed\n"
     "B - text\nB - xbt_log@24 [3 bytes] 00 01 ff\n",
     "main_log.1 cannot be read: not a regular file"},
    {"FiltersPriority", kMixed, {"-p", "W"},
     "-- -1 hbr\nM 2025-12-31T23:00:00.000Z net: held\nM 2026-01-01T00:02:00.000Z net: slow\nK 2026-01-01T00:02:30.000Z usb warn\n"
     "M 2026-01-01T00:03:00.000Z wifi: time out\nM 2026-01-01T00:04:00.000Z net: timeout\n"},
    {"FiltersCombined", kMixed, {"-p", "E", "--tag", "net", "--since", "2026-01-01 00:00:00"},
     "M 2026-01-01T00:04:00.000Z net: timeout\n"},
    {"FiltersRelativeTimeAndSource", kMixed, {"--since", "-59s", "-s", "K,main"},
     "K 2026-01-01T00:03:30.000Z usb info\nM 2026-01-01T00:04:00.000Z net: timeout\n"},
    // A local time in the repeated hour is its first pass: the span is one
    // stretch of the timeline, the second pass neither cut nor shown twice.
    {"FiltersSinceALocalTimeInTheRepeatedHour", kRepeatedHour, {"--since", "2026-10-25 02:30", "-s", "M"},
     "M 2026-10-25T02:30:00.000+02:00 a: first\nM 2026-10-25T02:59:59.500+02:00 a: end of summer\n"
     "M 2026-10-25T02:00:00.500+01:00 a: again\nM 2026-10-25T02:30:00.000+01:00 a: second\n"
     "M 2026-10-25T03:00:00.000+01:00 a: winter\n"},
    {"FiltersUntilALocalTimeInTheRepeatedHour", kRepeatedHour, {"--until", "2026-10-25 02:30", "-s", "M"},
     "M 2026-10-25T02:29:59.900+02:00 a: a buffer behind\nM 2026-10-25T02:30:00.000+02:00 a: first\n"},
    {"FiltersSourceAlone", kMixed, {"-s", "R"}, "R 2026-01-01T00:02:30.000Z ril: ping\n"},
    {"FiltersPidAndGrep", kMixed, {"--pid", "7", "--grep", "time ?out"},
     "M 2026-01-01T00:03:00.000Z wifi: time out\n"},
    {"FiltersBootByName", kMixed, {"--boot", "hbr", "-g", "HELD|held"},
     "-- -1 hbr\nM 2025-12-31T23:00:00.000Z net: held\n"},
};

// Parameterized over kCases; each instance builds one folder tree and checks the merged output.
class TavlologRead : public ::testing::TestWithParam<Case> {};

TEST_P(TavlologRead, MergesAsWritten) {
    const Case& c = GetParam();
    TempDir dir;
    for (const auto& f : c.files) {
        std::string path = dir.path + "/" + f.first;
        // Creates the run folder holding the file; mkdir on a folder that already exists fails
        // with EEXIST, which is ignored, so several files can share one folder.
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        write_file(path, f.second);
    }
    // Laid out as the program's own argv: the name first, then the case's options, then the
    // temporary directory as the path in which runs are searched.
    std::vector<std::string> argv_s = {"tavlolog"};
    argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
    argv_s.push_back(dir.path);
    std::vector<char*> argv;
    // The char pointers point into argv_s's strings, so argv_s must stay alive and unresized while
    // argv is used.
    for (std::string& s : argv_s) argv.push_back(&s[0]);
    Options options;
    std::string error;
    // The test requires parse_options to return 0; on failure the message it wrote to error is
    // printed.
    ASSERT_EQ(0, parse_options(static_cast<int>(argv.size()), argv.data(), &options, &error)) << error;
    // Warnings accumulate for the whole process, so the count taken before reading marks where
    // this case's warnings begin.
    set_warnings_quiet(true);
    size_t warned = warnings_given().size();
    std::vector<std::string> runs = find_runs(options.paths);
    if (options.filter.needs_end()) options.filter.resolve(last_instant(runs));
    Recorder recorder(c.where);
    // Reads without following: it returns once every run has been merged into the recorder.
    read_timeline(runs, options.filter, &recorder);
    EXPECT_EQ(c.want, recorder.text());
    std::string given;
    // Joins only the warnings given during this case, one per line, so a partial match with find()
    // works.
    for (size_t i = warned; i < warnings_given().size(); i++) given += warnings_given()[i] + "\n";
    if (*c.warning) {
        EXPECT_NE(std::string::npos, given.find(c.warning)) << given;
    }
}

// Case names become the test names, so they must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Of, TavlologRead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The outputs' escaping, around the blocks in which plain text is passed.
TEST(TavlologOutput, EscapesWhatATerminalOrJsonCannotTake) {
    // The runs of 15, 16 and 20 'a's put the byte that needs escaping just before, right at and
    // past a 16-byte mark, and one row puts it first.
    const std::string a15(15, 'a'), a16(16, 'a'), a20(20, 'a');
    const struct {
        std::string message, text, json;
    } rows[] = {
        {a15, a15, a15},
        {"a\"b\x01" "c\\\x7f", "a\"b\\x01" "c\\\\x7f", "a\\\"b\\u0001" "c\\\\\\u007f"},
        {a16 + "b", a16 + "b", a16 + "b"},
        {a15 + "\x01", a15 + "\\x01", a15 + "\\u0001"},
        {a16 + "\"" + "bbbbb", a16 + "\"bbbbb", a16 + "\\\"bbbbb"},
        {a20 + "\x1b", a20 + "\\x1b", a20 + "\\u001b"},
        {"\x7f" + a20, "\\x7f" + a20, "\\u007f" + a20},
        {"aaaaaaaaaaaaaa\xc3\xa9" + a15, "aaaaaaaaaaaaaa\xc3\xa9" + a15, "aaaaaaaaaaaaaa\xc3\xa9" + a15},
        {a15 + "\xc3", a15 + "\\xc3", a15 + "\\u00c3"},
        {"tab\t" + a20 + "\\\n", "tab\t" + a20 + "\\\\x0a", "tab\\t" + a20 + "\\\\\\n"},
    };
    for (const auto& row : rows) {
        // Value-initialized so any field not set below is zero or empty.
        Entry e{};
        // Midnight UTC of 2026-01-01 in nanoseconds, the same start that kProps records.
        e.instant_ns = 1767225600LL * 1000000000;
        e.has_instant = true;
        e.source = SRC_MAIN;
        e.priority = 6;
        e.pid = 100;
        e.tid = 101;
        e.tag = "tag";
        e.message = row.message;
        e.file = "main_log";
        e.run = "APLog_2026_0101_000500";
        for (bool json : {false, true}) {
            char* text = nullptr;
            size_t size = 0;
            // open_memstream collects the sink's output in a heap buffer; text and size are valid
            // only after the stream is flushed or closed, and the buffer must be released with
            // free().
            FILE* out = open_memstream(&text, &size);
            std::unique_ptr<Sink> sink = json ? make_json_output(out) : make_text_output(out, false);
            sink->entry(e);
            // The sink is destroyed before fclose so that anything it writes on destruction still
            // reaches the open stream.
            sink.reset();
            fclose(out);
            std::string got(text, size);
            free(text);
            // Only a fragment is checked: for JSON the message field, and for text the pid, tid,
            // tag and message at the end of the line.
            std::string want = json ? "\"message\":\"" + row.json + "\"," : "  100   101 tag: " + row.text + "\n";
            EXPECT_NE(std::string::npos, got.find(want)) << got;
        }
    }
}

// A write that fails (a full disk, a pager that quit) must show in the exit status.
TEST(TavlologOutput, AWriteThatFailsIsTold) {
    // Run once for each sink kind, because each must report the failure through finish().
    for (bool json : {false, true}) {
        // On Linux, every write to /dev/full fails with ENOSPC, which stands in for a full disk.
        FILE* out = fopen("/dev/full", "w");
        ASSERT_NE(out, nullptr);
        std::unique_ptr<Sink> sink = json ? make_json_output(out) : make_text_output(out, false);
        Entry e{};
        e.message = "lost";
        e.file = "main_log";
        // A buffered write can appear to succeed, so the failure may only show when finish()
        // flushes; that is why finish() must return false here.
        sink->entry(e);
        EXPECT_FALSE(sink->finish()) << (json ? "json" : "text");
        sink.reset();
        fclose(out);
    }
}

// --follow on a folder the test writes into: a rotation that cuts a line, then
// the run's end and the next run folder beside it.
TEST(TavlologFollow, ReadsOnAcrossARotationAndIntoTheNextRun) {
    // run2's name sorts after run1's, making it the next run that the follower should move on to.
    TempDir dir;
    std::string run1 = dir.path + "/APLog_2026_0101_000500/", run2 = dir.path + "/APLog_2026_0101_001000/";
    mkdir(run1.c_str(), 0755);
    write_file(run1 + "main_log", H() + line("01-01 00:00:01.000", "I a       : one"));
    Filter all;
    Recorder recorder;
    std::atomic<bool> stop{false};
    FollowOptions follow;
    follow.follow = true;
    // The follower looks for new data every 20 ms.
    follow.poll_ms = 20;
    // Checked by the follower to know when to return; stop is set at the end so that join()
    // finishes.
    follow.keep_going = [&] { return !stop; };
    set_warnings_quiet(true);
    // Reading runs on its own thread while this thread changes the files, which is why the
    // Recorder takes a lock.
    std::thread reader([&] { read_timeline({run1}, all, &recorder, follow); });
    // Waits up to 500 × 10 ms = 5 s for some text to appear in the output, so a slow machine does
    // not fail the test.
    auto shows = [&](const std::string& text) {
        for (int i = 0; i < 500; i++) {
            if (recorder.text().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    };
    EXPECT_TRUE(shows("a: one\n"));
    // The cut line is longer than the one before it, read with it at once.
    write_file(run1 + "main_log",
               line("01-01 00:00:02.000", "I a       : two") + "01-01 00:00:03.000  100  101 I a       : a line cut ");
    EXPECT_TRUE(shows("a: two\n"));
    // Rotates the file, so main_log.1 ends inside a line and the new main_log opens, after its
    // header, with the rest "in two", which must be joined to "a line cut ".
    rename((run1 + "main_log").c_str(), (run1 + "main_log.1").c_str());
    write_file(run1 + "main_log", H() + "in two\n" + line("01-01 00:00:04.000", "I a       : four"));
    EXPECT_TRUE(shows("a: four\n"));
    // A line whose end comes later, in the same file: read in two.
    write_file(run1 + "main_log", "01-01 00:00:05.000  100  101 I a       : five");
    usleep(100000);  // a few looks meanwhile
    write_file(run1 + "main_log", " in two\n");
    EXPECT_TRUE(shows("a: five in two\n"));
    // A new run folder appears beside the one being followed, and the follower must go on into it
    // even though it was started with only run1.
    mkdir(run2.c_str(), 0755);
    write_file(run2 + "main_log", H() + line("01-01 00:10:01.000", "I a       : next run"));
    EXPECT_TRUE(shows("a: next run\n"));
    // Stops the follower and waits for it, so the final text is complete and nothing writes to the
    // recorder afterwards.
    stop = true;
    reader.join();
    // Each line is shown once and in order, and both cut lines appear joined.
    EXPECT_EQ("M 2026-01-01T00:00:01.000Z a: one\nM 2026-01-01T00:00:02.000Z a: two\n"
              "M 2026-01-01T00:00:03.000Z a: a line cut in two\nM 2026-01-01T00:00:04.000Z a: four\n"
              "M 2026-01-01T00:00:05.000Z a: five in two\n"
              "M 2026-01-01T00:10:01.000Z a: next run\n",
              recorder.text());
}

}  // namespace
