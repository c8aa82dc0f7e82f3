// The emulated phone's FUSE services share their life: mount, tell the
// starter they serve, serve until unmounted or signalled, let go.
#pragma once

#include "tools/background_server.h"

// Serves ops at mountpoint (options for -o) with loop(session) until it ends,
// then after() before the unmount. 1 when it never served, else loop's result.
// The includer defines FUSE_USE_VERSION and includes <fuse_lowlevel.h>.
template <class Loop, class After>
inline int serve_fuse(const char* name, const char* options, const fuse_lowlevel_ops& ops, const char* mountpoint,
                      int* ready, Loop loop, After after) {
    const char* fuse_argv[] = {name, "-o", options};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    int rc = 1;
    if (se != nullptr && fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, mountpoint) == 0) {
            report_serving(ready);
            rc = loop(se);
            after();
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    if (se != nullptr) fuse_session_destroy(se);
    fuse_opt_free_args(&args);
    return rc;
}
