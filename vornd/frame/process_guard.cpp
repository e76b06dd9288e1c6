// What the process does before anything else: no core dumps, no stray signal ends it, and no
// TLS key log.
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
}

}  // namespace vornd
