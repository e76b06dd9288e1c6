// What the process does before anything else: no core dumps, no stray signal ends it, no TLS
// key log, and large texts given back to the system when freed.
#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>

#include "vornd/frame/frame.h"

namespace vornd {

void guard_process() {
    // Not dumpable: no core file and no same-user ptrace or /proc/PID/mem can read the API key.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A reflexive `kill -HUP` to "reload", or a stray alarm, must not stop the service. SIGTERM
    // and SIGINT keep their default until the exit handlers take them.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) std::signal(sig, SIG_IGN);
    // libcurl would write every TLS session secret to this file, enough to read the key from a
    // packet capture; it reads the variable when it starts, so it goes before that.
    ::unsetenv("SSLKEYLOGFILE");
    // Large texts (a reading of up to 1 MiB, its copies in cache snapshots) are mapped on their
    // own and given back when freed; the default threshold rises with each large free, and such
    // texts then stay behind in the arenas of every thread that touched one.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace vornd
