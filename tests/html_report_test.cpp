// The HTML report: hostile text escaped byte for byte, and the page itself
// loaded in headless Chromium with filters from its URL fragment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/chromium.h"
#include "tools/tavlolog/html_report.h"
#include "tools/tavlolog/report_text.h"

using namespace tavlolog;
namespace fs = std::filesystem;

namespace {

// Kept as an array so that sizeof HOSTILE - 1 reaches past the embedded NUL. RUN builds its
// message from that length, since building from a plain C string would stop at " nul".
const char HOSTILE[] =
    "</script><script>alert(1)</script><script>document.body.dataset.pwned=1</script>"
    "<!--<script> \xff\xc3 nul\x00 sep\xe2\x80\xa8 end";

// Each row is fed to both functions. Control bytes become their control pictures (0x1b gives
// U+241B, 0x7f gives U+2421), while tab and U+2028/U+2029 pass through. Each byte of a bad or
// cut-off UTF-8 sequence becomes one U+FFFD, so "\xed\xa0\x80" gives three. The HTML form also
// escapes the five markup characters.
TEST(ReportText, MakesHostileTextSafeAndVisible) {
    struct Row {
        std::string in, visible, html;
    } rows[] = {
        {"</script><!--", "</script><!--", "&lt;/script&gt;&lt;!--"},
        {"a\"b\\c'&", "a\"b\\c'&", "a&quot;b\\c&#39;&amp;"},
        {std::string("\0\n\r\x1b\x7f", 5), "\u2400\u240a\u240d\u241b\u2421", "\u2400\u240a\u240d\u241b\u2421"},
        {"a\tb", "a\tb", "a\tb"},
        {"\u2028\u2029", "\u2028\u2029", "\u2028\u2029"},
        {"\xff|\xc3|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82",
         "\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd",
         "\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd"},
        {"\u00e9\u20ac\U0001F600\U0010FFFF", "\u00e9\u20ac\U0001F600\U0010FFFF", "\u00e9\u20ac\U0001F600\U0010FFFF"},
    };
    // Streaming r.in after each expectation prints the raw input of the row that failed.
    for (const Row& r : rows) {
        std::string visible, html;
        // Both outputs start empty, so each expectation covers the whole appended text.
        append_visible_text(visible, r.in);
        append_html_text(html, r.in);
        EXPECT_EQ(visible, r.visible) << r.in;
        EXPECT_EQ(html, r.html) << r.in;
    }
}

// A run in time order: a held boot, then the run with every source, a line
// of a boot without wall-clock time and a hostile app's line.
struct Line {
    // write_report turns this into instant_ns as RUN_START_NS + ms * 1000000 when instant is set,
    // else as ms * 1000000 alone.
    int64_t ms;  // after the run's first instant; else a kernel line's time since boot
    // False for the two bluetooth lines and the kernel line of the boot without wall-clock time.
    bool instant;
    Source src;
    Kind kind;
    int prio, pid, tid;
    const char* tag;
    // A std::string rather than const char*, so the hostile message keeps its NUL and the bytes
    // after it.
    std::string msg;
    const char* file;
    // -1 marks the three held-boot lines, which the boot=-1 case expects to be the only ones
    // shown; boot_name appears in the page's boot option.
    int boot;
    const char* boot_name;
};
// Sixteen entries. The first browser case expects data-total="16", and the data test expects
// done(16) from std::size(RUN).
const Line RUN[] = {
    {0, true, SRC_MAIN, KIND_NOTE, PRIO_NONE, -1, -1, "", "TavloLog in Normal", "main_log.hbr", -1, "hbr"},
    {10, true, SRC_KERNEL, KIND_LINE, 6, -1, -1, "", "Booting Linux on physical CPU 0x0", "kernel_log.hbr", -1, "hbr"},
    {500, true, SRC_MAIN, KIND_LINE, 3, 812, 830, "AndroidRuntime", "FATAL EXCEPTION: main", "main_log.hbr", -1, "hbr"},
    {60000, true, SRC_MAIN, KIND_MARKER, PRIO_NONE, -1, -1, "", "--------- beginning of main", "main_log", 0, ""},
    {60010, true, SRC_MAIN, KIND_LINE, 6, 1000, 1012, "ActivityManager", "Displayed com.android.settings/.Settings: +412ms", "main_log", 0, ""},
    {60020, true, SRC_SYSTEM, KIND_LINE, 4, 1000, 1040, "PackageManager", "Package com.example.spy has no signature", "main_log", 0, ""},
    {60300, true, SRC_RADIO, KIND_LINE, 7, 1523, 1523, "RILJ", "[0042]> SIGNAL_STRENGTH", "radio_log", 0, ""},
    {61000, true, SRC_EVENTS, KIND_LINE, 6, 1000, 1000, "am_proc_start", "[0,4242,10087,com.example.app,activity]", "events_log", 0, ""},
    {61200, true, SRC_KERNEL, KIND_LINE, 4, -1, -1, "", "wlan0: link down", "kernel_log", 0, ""},
    {61300, true, SRC_MAIN, KIND_LINE, 6, 1000, 1090, "WifiStateMachine", "WIFI connected to tavlo-net", "main_log", 0, ""},
    {0, false, SRC_BT, KIND_LINE, PRIO_NONE, -1, -1, "", "HCI: LE Advertising Report", "bt_log", 0, ""},
    {0, false, SRC_BT, KIND_HEX, PRIO_NONE, -1, -1, "", "[6 bytes] 04 3e 0c 02 01 00", "bt_log", 0, ""},
    {63000, true, SRC_MAIN, KIND_MALFORMED, PRIO_NONE, -1, -1, "", "03-04 07:07 garbled\x01", "main_log", 0, ""},
    {64000, true, SRC_MAIN, KIND_LINE, 3, 4242, 4242, "chatty", std::string(HOSTILE, sizeof HOSTILE - 1), "main_log", 0, ""},
    {65000, true, SRC_RADIO, KIND_LINE, 6, 1523, 1530, "wifi", "Wifi scan: 3 networks", "radio_log", 0, ""},
    {1234, false, SRC_KERNEL, KIND_LINE, 6, -1, -1, "", "wlan1: firmware loaded", "kernel_log.1", 0, ""},
};
// Nanoseconds; each instant line lands ms milliseconds after it, and the page shows it shifted by
// utc_offset_s.
constexpr int64_t RUN_START_NS = 1772604409000000000;  // 2026-03-04 06:06:49 UTC

// One folder a test: the tests run at once, and two browsers on one profile
// folder are one browser (the second hands its page to the first and exits).
fs::path out_dir() {
    // create_directories leaves an existing folder as it is, so a rerun reuses the test's folder.
    fs::path d = fs::path(TEST_OUTPUT_DIR) / "html_report" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(d);
    return d;
}

// The ASSERTs here return only from this function; the calling test goes on and then fails on the
// missing or partial page.
void write_report(const fs::path& path) {
    HtmlReport report;
    ASSERT_EQ(report.open(path.c_str(), "APLog_2026_0304_070649 <b>&"), 0);
    // Offsets climb by 80 per entry (80, 160, ...), so every entry gets a distinct, rising offset.
    uint64_t offset = 0;
    for (const Line& l : RUN) {
        Entry e{};
        e.instant_ns = (l.instant ? RUN_START_NS : 0) + l.ms * 1000000;
        e.has_instant = l.instant;
        // Only a kernel line without wall-clock time gets an uptime. For the last RUN line, 1234
        // ms becomes 1234000000 ns, which the first browser case expects as "[    1.234000]".
        e.uptime_ns = !l.instant && l.src == SRC_KERNEL ? e.instant_ns : -1;
        // One hour east of UTC for every entry, so shown times are an hour after the UTC instant.
        e.utc_offset_s = 3600;
        e.source = l.src;
        e.kind = l.kind;
        e.priority = static_cast<int8_t>(l.prio);
        e.pid = l.pid;
        e.tid = l.tid;
        e.tag = l.tag;
        e.message = l.msg;
        e.file = l.file;
        e.offset = offset += 80;
        e.boot = l.boot;
        e.boot_name = l.boot_name;
        report.add(e);
    }
    ASSERT_EQ(report.close(), 0);
}

// Whatever the apps wrote, the page's data is base 64 in scripts that never
// run, each handed on by a call, then the call that ends the data: nothing in
// it can end a script or open markup.
TEST(HtmlReport, DataHoldsNothingButBase64) {
    const fs::path page = out_dir() / "data.html";
    write_report(page);
    std::ifstream in(page, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // data is the first data script and tail is the last done call; the regex then covers
    // everything between them.
    const size_t data = html.find("<script type=\"application/octet-stream\">"), tail = html.rfind("<script>done(");
    ASSERT_NE(data, std::string::npos);
    ASSERT_NE(tail, std::string::npos);
    // Between them there may only be pairs of a base 64 script and a Z() call, each pair ending in
    // a newline. Any stray byte from a message would break the match.
    EXPECT_TRUE(std::regex_match(html.substr(data, tail - data),
                                 std::regex("(<script type=\"application/octet-stream\">[A-Za-z0-9+/]*={0,2}</script>"
                                            "<script>Z\\(\\)</script>\\n)+")));
    // The done call's argument is the entry count written, read up to the end of its line.
    EXPECT_EQ(html.substr(tail, html.find('\n', tail) - tail), "<script>done(" + std::to_string(std::size(RUN)) + ")</script>");
    // The hostile message appears only as base 64, so its plain text must occur nowhere in the
    // file.
    EXPECT_EQ(html.find("alert(1)"), std::string::npos);
}

// Each case loads the same page with a different URL fragment and checks the shown count, plus
// text that must be present or absent. q=WIFI expects both "WIFI" and "Wifi" lines, so the plain
// search ignores case; the re=1 case is a percent-encoded regex matching both wlan lines.
TEST(HtmlReport, LoadsInChromiumWithLanesBootsAndFilters) {
    std::string why;
    const std::string browser = chromium(&why);
    if (browser.empty()) GTEST_SKIP() << why;
    const fs::path page = out_dir() / "report.html";
    write_report(page);

    struct Case {
        std::string fragment;
        int shown;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"", 16,
         {"data-total=\"16\"", "data-src=\"K\"", "data-src=\"M\"", "data-src=\"S\"", "data-src=\"R\"",
          "data-src=\"E\"", "data-src=\"B\"", "data-src=\"K0\"",
          "kernel<span>2</span>", "since boot<span>1</span>", "bluetooth<span>2</span>", ">boot -1 \u00b7 hbr</option>", ">run</option>",
          "APLog_2026_0304_070649 &lt;b&gt;&amp;", "class=\"c-m\">Displayed com.android.settings/.Settings: +412ms<",
          "03-04 07:07:52.000", "[    1.234000]"},
         {}},
        {"q=alert(1)", 1,
         {"class=\"c-m\">&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;script&gt;document.body.dataset."
          "pwned=1&lt;/script&gt;&lt;!--&lt;script&gt; \ufffd\ufffd nul\u2400 sep\u2028 end<"},
         {"data-pwned"}},
        {"q=WIFI", 2, {"WIFI connected to tavlo-net", "Wifi scan: 3 networks"}, {}},
        {"re=1&q=%5Ewlan%5B0-9%5D%3A", 2, {"wlan0: link down", "wlan1: firmware loaded"}, {}},
        {"src=KM&p=W", 3, {"FATAL EXCEPTION: main", "wlan0: link down"}, {"no signature"}},
        {"tag=ActivityManager,WifiStateMachine&pid=1000", 2, {"Displayed com.android", "WIFI connected"}, {}},
        {"boot=-1", 3, {"TavloLog in Normal", "Booting Linux"}, {"beginning of main"}},
    };
    // The first case also leaves a screenshot of the whole run, for the eye.
    const fs::path png = out_dir() / "report.png";
    // Removing any old screenshot first means the exists check at the end proves this run wrote
    // one.
    fs::remove(png);
    for (const Case& c : cases) {
        // Only the case with the empty fragment asks for a screenshot; the others pass an empty
        // path.
        const std::string dom = load_in_chromium(browser, page, c.fragment, c.fragment.empty() ? png : fs::path(), out_dir());
        // min keeps substr in range when "<body" is missing: find returns npos, min gives
        // dom.size(), and an empty string is printed.
        ASSERT_NE(dom.find("data-ready=\"1\""), std::string::npos) << c.fragment << "\n" << dom.substr(std::min(dom.size(), dom.find("<body")), 2000);
        EXPECT_EQ(page_number(dom, "data-shown"), c.shown) << c.fragment;
        for (const std::string& s : c.present) EXPECT_NE(dom.find(s), std::string::npos) << c.fragment << ": " << s;
        for (const std::string& s : c.absent) EXPECT_EQ(dom.find(s), std::string::npos) << c.fragment << ": " << s;
    }
    EXPECT_TRUE(fs::exists(png));
}

// A run of several chunks: each chunk's entries and messages land in their
// place, the search maps its finds back to them also where a chunk's text
// holds more bytes than characters.
TEST(HtmlReport, LoadsARunOfSeveralChunksWhole) {
    std::string why;
    const std::string browser = chromium(&why);
    if (browser.empty()) GTEST_SKIP() << why;
    const fs::path page = out_dir() / "chunks.html";
    constexpr int ENTRIES = 10000;
    {
        HtmlReport report;
        ASSERT_EQ(report.open(page.c_str(), "chunks"), 0);
        for (int i = 0; i < ENTRIES; i++) {
            // Every thousandth entry (0, 1000, ..., 9000) carries "é", two bytes for one
            // character, so ten entries hold it. The first case searches for it percent-encoded as
            // %C3%A9.
            const std::string msg = "entry " + std::to_string(i) + (i % 1000 == 0 ? " \u00e9" : "");
            Entry e{};
            // The ll suffix keeps the product 64-bit: 9999 * 1000000 would overflow an int.
            e.instant_ns = RUN_START_NS + i * 1000000ll;
            e.has_instant = true;
            e.source = SRC_MAIN;
            e.kind = KIND_LINE;
            e.priority = 6;
            e.pid = e.tid = 1000;
            e.tag = "Tag";
            e.message = msg;
            e.file = "main_log";
            // Casting before multiplying keeps the offset unsigned 64-bit, 40 bytes per entry.
            e.offset = static_cast<uint64_t>(i) * 40;
            report.add(e);
        }
        ASSERT_EQ(report.close(), 0);
    }
    struct Case {
        std::string fragment;
        int shown;
        std::vector<std::string> present;
    } cases[] = {
        {"q=%C3%A9", 10, {">entry 0 \u00e9<", ">entry 5000 \u00e9<", ">entry 9000 \u00e9<"}},
        {"q=entry%209999", 1, {">entry 9999<"}},
    };
    for (const Case& c : cases) {
        const std::string dom = load_in_chromium(browser, page, c.fragment, fs::path(), out_dir());
        ASSERT_NE(dom.find("data-ready=\"1\""), std::string::npos) << c.fragment;
        // Every case must still count all 10000 entries, whatever the search shows.
        EXPECT_EQ(page_number(dom, "data-total"), ENTRIES) << c.fragment;
        EXPECT_EQ(page_number(dom, "data-shown"), c.shown) << c.fragment;
        for (const std::string& s : c.present) EXPECT_NE(dom.find(s), std::string::npos) << c.fragment << ": " << s;
    }
}

}  // namespace
