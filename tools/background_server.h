// The emulated phone's services start as a phone's daemons do: the starter's
// exit status says whether the service serves, and the service goes on in a
// session of its own.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/io_util.h"

// Forks. The starter waits for the service's word and exits: 0 once it
// serves, 1 when it ended without. The service returns true with *ready the
// end to report on (report_serving), its output dropped (whoever started us
// may wait for the end of it) and its errors on the phone's console when
// there is one. False, nothing forked, when the fork fails.
inline bool serve_in_background(int* ready) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid > 0) {
        close(fds[1]);
        char ok = 0;
        exit(TEMP_FAILURE_RETRY(read(fds[0], &ok, 1)) == 1 && ok == 1 ? 0 : 1);
    }
    close(fds[0]);
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int console = open("/dev/emu/console.log", O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(console >= 0 ? console : null_fd, 2);
    if (console >= 0) close(console);
    if (null_fd >= 0) close(null_fd);
    *ready = fds[1];
    return true;
}

// Tells the starter that the service serves; nothing when no one waits.
inline void report_serving(int* ready) {
    if (*ready < 0) return;
    char ok = 1;
    write_fully(*ready, &ok, 1);
    close(*ready);
    *ready = -1;
}
