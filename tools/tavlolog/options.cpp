/*
 * Turns the command line into an Options value and holds the help text that main prints.
 * parse_options walks getopt_long over the short and long forms, fills the Filter through its
 * helpers, and sets the output choices. After the loop it rejects output combinations that cannot
 * go together, then takes the remaining arguments as folder paths. It returns 0 when parsed, 1
 * when help was asked and 2 on a usage error, with the message in the error string; main prints
 * kHelp on 1, the message on 2, and exits with the same 2.
 */
#include "tools/tavlolog/options.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace tavlolog {

namespace {

// Formats into a 512-byte buffer, where vsnprintf cuts longer text but keeps the terminating NUL,
// then stores it in *out. It returns 2 so that each failure in parse_options is a single `return
// usage_error(...)` that passes the usage status straight up.
int usage_error(std::string* out, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    *out = text;
    return 2;
}

}  // namespace

// The extern declaration gives the const array external linkage, which a namespace-scope const
// would otherwise lack, so main can use it from another file.
extern const char kHelp[];
const char kHelp[] =
    "Usage: tavlolog [OPTIONS] [FOLDER...]\n"
    "\n"
    "Shows every log of a tavlo_log_d run folder as one time-ordered stream: the kernel log (K),\n"
    "the Android main (M), system (S), radio (R) and events (E) logs and the Bluetooth log (B),\n"
    "all their rotated generations oldest first, the held logs of earlier boots (*.boot, *.hbr,\n"
    "*.kelm_boot, *.otherboot, ...) before the run, each boot that one held file holds on its own.\n"
    "A line cut by a rotation, or where the run moved to another folder (from its held pieces onto\n"
    "the card, into the next boot's *.hbr), is joined again. Nothing in the folder is changed.\n"
    "\n"
    "FOLDER is a run folder (APLog_%Y_%m%d_%H%M%S), a folder of them (qrvlog/tavlolog/) or the log\n"
    "path above it; several are read one after the other in the order of their times. Default: .\n"
    "\n"
    "Filters (they combine; applied while the logs are merged):\n"
    "  -S, --since=TIME      entries at or after TIME\n"
    "  -U, --until=TIME      entries at or before TIME\n"
    "                        TIME: \"2026-03-04 07:06:49[.123]\" in the phone's own local time,\n"
    "                        \"2026-03-04T06:06:49Z\" or \"...+01:00\" an instant, \"@SECONDS\" since the\n"
    "                        epoch, or \"-10min\", \"-2h\", \"-30s\", \"-1d\" from the end of the run(s).\n"
    "                        Entries without an instant (Bluetooth bytes, kernel lines whose boot\n"
    "                        start is unknown) are left out by a time filter.\n"
    "  -p, --priority=PRIO   PRIO and more severe: one scale for Android letters and kernel levels:\n"
    "                        0 emerg, 1 alert, 2 crit/F, 3 err/E, 4 warning/W, 5 notice, 6 info/I,\n"
    "                        7 debug/D, 8 verbose/V; a range FROM..TO (\"E..I\"). Entries without a\n"
    "                        priority (markers, notes, Bluetooth, malformed lines) are left out.\n"
    "  -t, --tag=TAG         entries with exactly this tag (repeatable)\n"
    "      --pid=PID         entries of this process (repeatable)\n"
    "  -g, --grep=REGEX      messages matching the POSIX extended regular expression; without\n"
    "                        capital letters it ignores case\n"
    "  -s, --source=LIST     sources: letters (\"KM\") or names (\"kernel,main,system,radio,events,bt\")\n"
    "  -b, --boot=BOOT       one boot: 0 the run, -1 the held boot before it, -2 ..., or a held\n"
    "                        boot's name (\"boot\", \"hbr\", \"kelm_boot\", \"otherboot\", \"run\"). Each boot\n"
    "                        of a held file has its number (a name picks all of that file's boots)\n"
    "\n"
    "Output (default: text, through the pager when the terminal is too short for it):\n"
    "  -o, --output=FORMAT   text or json\n"
    "  -j, --json            JSON Lines, one object per entry (fields in the README)\n"
    "      --summary         counts per source and priority, first and last instants, busiest tags\n"
    "                        and pids, gaps, overload markers, held boots, crashes and other problems\n"
    "      --gap=SECONDS     the summary's gaps: longer than this (default 60)\n"
    "      --html=FILE       write a self-contained HTML report of the entries to FILE\n"
    "  -f, --follow          keep reading the run as it is written: new lines within a second, across\n"
    "                        rotations, and into the next run folder when the run ends (Ctrl-C ends)\n"
    "      --no-pager        never start the pager ($PAGER, else less)\n"
    "      --color=WHEN      colour by priority: auto (on a terminal), always, never\n"
    "  -h, --help            this text\n"
    "\n"
    "Text lines: local time of the phone (to the microsecond), source letter, priority (Android letter\n"
    "or kernel level), pid, tid, tag: message. Malformed lines and Bluetooth bytes that are not text\n"
    "are shown with their file and byte offset. Warnings about the folder go to standard error.\n"
    "\n"
    "Android lines get their year from the run folder's name and the rules of the zone in each\n"
    "file's header. In the hour the clock goes back, a time is taken in the pass nearer the line\n"
    "before it in its file (lines are written in order; a file that begins in that hour: the first\n"
    "pass); a time the clock jumped over is put at the instant of the jump. A local --since or\n"
    "--until time in the hour the clock goes back is its first pass.\n"
    "\n"
    "Kernel lines get wall-clock instants from the property debug.TQ.boot_wallclock in the run's\n"
    "properties (the daemon records when the boot clock read zero); without it they are shown after\n"
    "the other lines of their boot with their time since boot.\n"
    "\n"
    "Exit status: 0, 1 when no run folder was found or the output failed, 2 on a usage error.\n";


// Options apply in command-line order: a later --since, --until, --priority, --gap, --color or
// --html overwrites an earlier one, while --tag and --pid accumulate into lists.
int parse_options(int argc, char** argv, Options* o, std::string* error_out) {
    // Long-only options get codes from 1000 up, above any value a short option letter can have, so
    // one switch can tell both kinds apart.
    enum { OPT_PID = 1000, OPT_SUMMARY, OPT_GAP, OPT_HTML, OPT_NO_PAGER, OPT_COLOR };
    // "color" and "colour" share OPT_COLOR, so either spelling works. getopt_long requires the
    // all-zero entry that ends the table.
    static const option options[] = {
        {"since", required_argument, nullptr, 'S'},   {"until", required_argument, nullptr, 'U'},
        {"priority", required_argument, nullptr, 'p'}, {"tag", required_argument, nullptr, 't'},
        {"pid", required_argument, nullptr, OPT_PID},  {"grep", required_argument, nullptr, 'g'},
        {"source", required_argument, nullptr, 's'},  {"boot", required_argument, nullptr, 'b'},
        {"output", required_argument, nullptr, 'o'},  {"json", no_argument, nullptr, 'j'},
        {"summary", no_argument, nullptr, OPT_SUMMARY}, {"gap", required_argument, nullptr, OPT_GAP},
        {"html", required_argument, nullptr, OPT_HTML}, {"follow", no_argument, nullptr, 'f'},
        {"no-pager", no_argument, nullptr, OPT_NO_PAGER}, {"color", required_argument, nullptr, OPT_COLOR},
        {"colour", required_argument, nullptr, OPT_COLOR}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Filter& filter = o->filter;
    optind = 0;  // a full restart of getopt: the tests parse many command lines
    // In the short-option string a ':' marks a letter that takes an argument; j, f and h take
    // none. An unknown option or a missing argument comes back as '?' and reaches the default
    // case.
    for (int c; (c = getopt_long(argc, argv, "S:U:p:t:g:s:b:o:jfh", options, nullptr)) != -1;) {
        std::string error;
        char* end;
        switch (c) {
            case 'S':
                // A relative time such as "-10min" cannot be fixed yet; main calls filter.resolve
                // with the runs' last instant when needs_end() reports one.
                if (!parse_time_arg(optarg, &filter.since)) return usage_error(error_out, "--since: \"%s\" is not a time", optarg);
                break;
            case 'U':
                if (!parse_time_arg(optarg, &filter.until)) return usage_error(error_out, "--until: \"%s\" is not a time", optarg);
                break;
            case 'p':
                // parse_priority fills both ends of the range. has_priority is set only after a
                // successful parse, so a rejected value never turns the priority filter on.
                if (!parse_priority(optarg, &filter.prio_min, &filter.prio_max))
                    return usage_error(error_out, "--priority: \"%s\" is not a priority", optarg);
                filter.has_priority = true;
                break;
            case 't': filter.tags.push_back(optarg); break;
            case OPT_PID: {
                // This rejects empty text (end == optarg), trailing characters, negative values
                // and values above INT32_MAX, so the cast below cannot lose digits. For example,
                // "12x" stops at 'x' and is refused.
                long pid = strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || pid < 0 || pid > INT32_MAX)
                    return usage_error(error_out, "--pid: \"%s\" is not a pid", optarg);
                filter.pids.push_back(static_cast<int32_t>(pid));
                break;
            }
            case 'g':
                // set_grep writes its own reason into error on failure, and that reason becomes
                // the text of the usage message.
                if (!filter.set_grep(optarg, &error)) return usage_error(error_out, "--grep: %s", error.c_str());
                break;
            case 's':
                if (!parse_sources(optarg, &filter.sources)) return usage_error(error_out, "--source: \"%s\" names no source", optarg);
                break;
            case 'b': {
                // has_boot is set before the value is examined, so both the number form and the
                // name form turn the boot filter on.
                filter.has_boot = true;
                long boot = strtol(optarg, &end, 10);
                // Only whole numbers from 0 down to -99999 count as boot numbers. Any other
                // non-empty text, such as "hbr", "3" or "-100000", is kept as a boot name.
                if (end != optarg && *end == '\0' && boot <= 0 && boot > -100000) {
                    filter.boot = static_cast<int>(boot);
                } else if (optarg[0] != '\0') {
                    filter.boot_name = optarg;
                } else {
                    return usage_error(error_out, "--boot: \"%s\" is no boot", optarg);
                }
                break;
            }
            case 'o':
                // "text" is accepted but leaves json as it was, so "-j -o text" still gives JSON.
                if (strcmp(optarg, "json") == 0) o->json = true;
                else if (strcmp(optarg, "text") != 0) return usage_error(error_out, "--output: \"%s\" is not text or json", optarg);
                break;
            case 'j': o->json = true; break;
            case OPT_SUMMARY: o->summary = true; break;
            case OPT_GAP:
                // The value is stored before it is checked. Empty text, trailing characters, zero
                // and negative numbers are refused, so the summary's gap is at least one second.
                o->gap = strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || o->gap < 1) return usage_error(error_out, "--gap: \"%s\" is not a number of seconds", optarg);
                break;
            // This keeps optarg itself, a pointer into argv that stays valid for the whole of
            // main.
            case OPT_HTML: o->html = optarg; break;
            case 'f': o->follow = true; break;
            case OPT_NO_PAGER: o->pager = false; break;
            case OPT_COLOR:
                // colour has three states: -1 auto, 1 always, 0 never. main turns -1 on only when
                // standard output is a terminal.
                if (strcmp(optarg, "auto") == 0) o->colour = -1;
                else if (strcmp(optarg, "always") == 0) o->colour = 1;
                else if (strcmp(optarg, "never") == 0) o->colour = 0;
                else return usage_error(error_out, "--color: \"%s\" is not auto, always or never", optarg);
                break;
            // Returns at once, leaving the rest of the line unchecked; main then prints kHelp and
            // exits 0.
            case 'h': return 1;
            // getopt_long has already printed its own diagnostic for the unknown option or missing
            // argument before '?' lands here.
            default: return usage_error(error_out, "%s", "unknown option");
        }
    }
    // These checks run after the loop, so they hold whatever order the options came in. Each of
    // the three is a separate output sink in main, and only one sink is made.
    if ((o->json ? 1 : 0) + (o->summary ? 1 : 0) + (o->html ? 1 : 0) > 1)
        return usage_error(error_out, "%s", "--json, --summary and --html are one output each: choose one");
    // Following streams entries as they arrive, while the summary and the HTML page are written
    // only when their sink finishes.
    if (o->follow && (o->summary || o->html)) return usage_error(error_out, "%s", "--follow shows entries: not with --summary or --html");

    // glibc's getopt_long moves non-option arguments behind the options, so folder paths given
    // anywhere on the line start at optind here.
    for (int i = optind; i < argc; i++) o->paths.push_back(argv[i]);
    // With no folder given, the current directory is read, as the help text promises.
    if (o->paths.empty()) o->paths.push_back(".");
    return 0;
}

}  // namespace tavlolog
