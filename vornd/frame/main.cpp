// vornd's entry point: read the settings, restore the files, start the refresher, serve.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "vornd/frame/frame.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/upstream.h"

int main() {
    using namespace vornd;
    std::string error;
    if (!read_config([](const char* name) { return std::getenv(name); }, &config, &error)) {
        std::fprintf(stderr, "vornd: %s\n", error.c_str());
        return 2;
    }
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    init_upstream_client();  // before any thread starts
    load_cache();
    load_usage();  // after the cache, so that its failure overwrites a restored last_error
    start_refresher();
    install_exit_handlers();
    int status = serve_http();
    // The listener failed. A normal exit would destroy the state under the refresher thread;
    // end the process at once instead, as the signal path does, once a save under way is done.
    block_file_saves();
    std::fflush(nullptr);
    _exit(status);
}
