// Loading the HTML report in the host's headless Chromium, for the tests that
// check the page a user opens and for its benchmark. A build made with
// TAVLO_BROWSER_TESTS=OFF (the sanitizer and ARM suites: the browser is the
// same host program there, and its loads cost most of a suite's time) skips
// them.
//
// The browser is driven over its DevTools pipe (file descriptors 3 and 4,
// messages ended by a NUL): the page decodes its data in a Worker, which a
// virtual-time budget does not wait for, so the harness asks the page itself
// until it marks <body data-ready>.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#ifndef TAVLO_BROWSER_TESTS
#define TAVLO_BROWSER_TESTS 1
#endif

// The browser's command, "" when this build skips browser tests or there is none.
// *why says which.
inline std::string chromium(std::string* why) {
    if (!TAVLO_BROWSER_TESTS) {
        *why = "headless Chromium runs in the native suite only (this build has TAVLO_BROWSER_TESTS=OFF, "
               "as tools/test.sh configures the --sanitize and --arm suites)";
        return "";
    }
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (system(cmd.c_str()) == 0) return name;
    }
    *why = "no chromium (tools/install-deps.sh installs it)";
    return "";
}

inline std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace chromium_pipe {

inline double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string json_quoted(const std::string& s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            q += u;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

inline void put_utf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 63));
        out += static_cast<char>(0x80 | (c & 63));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 63));
        out += static_cast<char>(0x80 | ((c >> 6) & 63));
        out += static_cast<char>(0x80 | (c & 63));
    }
}

// The string value of the first "KEY":"..." in the JSON message MSG, as UTF-8.
inline std::string json_string(const std::string& msg, const std::string& key) {
    size_t p = msg.find("\"" + key + "\":\"");
    std::string out;
    if (p == std::string::npos) return out;
    for (p += key.size() + 4; p < msg.size() && msg[p] != '"'; p++) {
        if (msg[p] != '\\' || p + 1 >= msg.size()) {
            out += msg[p];
            continue;
        }
        const char c = msg[++p];
        if (c != 'u') {
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b' : c == 'f' ? '\f' : c;
            continue;
        }
        unsigned long u = strtoul(msg.substr(p + 1, 4).c_str(), nullptr, 16);
        p += 4;
        if (u >= 0xD800 && u < 0xDC00 && msg.compare(p + 1, 2, "\\u") == 0) {
            const unsigned long lo = strtoul(msg.substr(p + 3, 4).c_str(), nullptr, 16);
            if (lo >= 0xDC00 && lo < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
            }
        }
        put_utf8(out, u);
    }
    return out;
}

inline std::string base64_decoded(const std::string& s) {
    std::string out;
    unsigned v = 0, bits = 0;
    for (char c : s) {
        const char* d = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
        if (c == '\0' || !d) continue;
        v = v << 6 | static_cast<unsigned>(d - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 255);
        }
    }
    return out;
}

// One browser with its pipe; the browser ends with it.
class Browser {
  public:
    Browser(const std::string& command, const std::filesystem::path& profile, const std::filesystem::path& log,
            double timeout_s)
        : deadline_(now_s() + timeout_s) {
        signal(SIGPIPE, SIG_IGN);  // a browser that died is an empty reply, not the end of the test
        const std::string dir = "--user-data-dir=" + profile.string();
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0) return;
        if (pipe2(from, O_CLOEXEC) != 0) {
            ::close(to[0]);
            ::close(to[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The browser reads commands on 3 and answers on 4.
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            const int nullfd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            dup2(nullfd, 0);
            dup2(logfd >= 0 ? logfd : nullfd, 1);
            dup2(logfd >= 0 ? logfd : nullfd, 2);
            const int r = dup(to[0]), w = dup(from[1]);
            dup2(r, 3);
            dup2(w, 4);
            execlp(command.c_str(), command.c_str(), "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
                   "--hide-scrollbars", "--window-size=1280,860", "--remote-debugging-pipe", dir.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        if (pid_ < 0) {
            ::close(to_);
            ::close(from_);
            to_ = from_ = -1;
        }
    }
    ~Browser() {
        if (pid_ > 0) {
            deadline_ = std::max(deadline_, now_s() + 5);  // time to close, also after a load that timed out
            call("Browser.close", "{}");
            ::close(to_);
            ::close(from_);
            // A browser that does not end in a few seconds is ended.
            for (int k = 0; k < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; k++) usleep(100000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool timed_out() const { return now_s() >= deadline_; }

    // Sends METHOD with PARAMS (a JSON object), to SESSION when given;
    // returns the browser's reply, "" when none came before the deadline.
    std::string call(const std::string& method, const std::string& params, const std::string& session = "") {
        if (pid_ <= 0) return "";
        const int id = ++last_id_;
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
                          (session.empty() ? "" : ",\"sessionId\":" + json_quoted(session)) + "}";
        msg += '\0';
        for (size_t done = 0; done < msg.size();) {
            const ssize_t n = ::write(to_, msg.data() + done, msg.size() - done);
            if (n <= 0) return "";
            done += static_cast<size_t>(n);
        }
        const std::string key = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            for (size_t end; (end = buf_.find('\0')) != std::string::npos;) {
                std::string reply = buf_.substr(0, end);
                buf_.erase(0, end + 1);
                if (reply.compare(0, key.size(), key) == 0) return reply;
            }
            const double left = deadline_ - now_s();
            pollfd pfd = {from_, POLLIN, 0};
            if (left <= 0 || poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) return "";
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int last_id_ = 0;
    std::string buf_;
    double deadline_;
};

}  // namespace chromium_pipe

// Loads PAGE#FRAGMENT and returns the DOM once the page marks <body
// data-ready> (or as it is when TIMEOUT_S has passed); with SCREENSHOT, a PNG
// of the window is written there. The profile and the browser's messages stay
// in OUT_DIR.
inline std::string load_in_chromium(const std::string& browser, const std::filesystem::path& page,
                                    const std::string& fragment, const std::filesystem::path& screenshot,
                                    const std::filesystem::path& out_dir, double timeout_s = 60) {
    using chromium_pipe::json_quoted;
    using chromium_pipe::json_string;
    chromium_pipe::Browser b(browser, out_dir / "profile", out_dir / "chromium.log", timeout_s);
    const std::string url = "file://" + page.string() + (fragment.empty() ? "" : "#" + fragment);
    // A blank page first: its renderer's start-up is then not counted in the
    // page's own times (they run from its navigation start).
    const std::string target = json_string(b.call("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    if (target.empty()) return "";
    const std::string session = json_string(
        b.call("Target.attachToTarget", "{\"targetId\":" + json_quoted(target) + ",\"flatten\":true}"), "sessionId");
    if (session.empty()) return "";
    b.call("Runtime.enable", "{}", session);  // else each question costs the page's thread far more
    b.call("Page.navigate", "{\"url\":" + json_quoted(url) + "}", session);
    const auto evaluate = [&](const char* expression) {
        return json_string(b.call("Runtime.evaluate",
                                  std::string("{\"returnByValue\":true,\"expression\":") + json_quoted(expression) + "}",
                                  session),
                           "value");
    };
    // Asked every tenth of a second: each question waits for the page's
    // thread, which is busy while it parses.
    while (evaluate("String(!!document.body && document.body.dataset.ready === '1')") != "true" && !b.timed_out())
        usleep(100000);
    const std::string dom = evaluate("document.documentElement.outerHTML");
    if (!screenshot.empty()) {
        const std::string png =
            chromium_pipe::base64_decoded(json_string(b.call("Page.captureScreenshot", "{}", session), "data"));
        if (!png.empty()) std::ofstream(screenshot, std::ios::binary) << png;
    }
    return dom;
}

// A number the page leaves on its body (data-shown, data-total), -1 when absent.
inline long page_number(const std::string& dom, const std::string& attribute) {
    std::smatch m;
    return std::regex_search(dom, m, std::regex(attribute + "=\"(\\d+)\"")) ? std::stol(m[1]) : -1;
}
