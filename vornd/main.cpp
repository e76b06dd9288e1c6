// vornd's entry point: read the settings, restore the files, start the refresher, serve.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vornd/daemon.h"
#include "vornd/fleet/fleet.h"
#include "vornd/frame/frame.h"
#include "vornd/frame/settings.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/upstream.h"

int main(int argc, char** argv) {
    using namespace vornd;
    // Before anything else: --help, --version or a typo must not start a daemon.
    if (auto exit_status = answer_command_line(argc, argv)) return *exit_status;
    guard_process();  // before anything else, libcurl and the key included
    // Every return from here on lets the log's last lines out, waiting a little at most.
    std::atexit([] { flush_log(kExitLogWaitSec); });
    double startup_mono = monotonic_now();
    std::string error;
    auto environment = [](const char* name) -> const char* { return std::getenv(name); };
    Config settings = config;  // the defaults until read
    if (!read_config(environment, &settings, &error) ||
        !apply_key_credential(environment, &settings, &error) ||
        !apply_fleet_password_credential(environment, &settings, &error)) {
        log_event(LogLevel::error, error);
        return 2;
    }
    install_config(std::move(settings));  // read-only from here on
    set_log_threshold(config.LOG_LEVEL);
    for (const Setting& setting : settings_table())
        if (setting.kind == SettingKind::secret) scrub_environment_variable(setting.name);
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    // One daemon per file, checked before anything is read or written.
    std::vector<StateFile> files = {{"VORN_CACHE_FILE", config.CACHE_FILE},
                                    {"the synced copy of VORN_CACHE_FILE", synced_cache_path()},
                                    {"VORN_USAGE_FILE", config.USAGE_FILE}};
    if (config.SHM_FILE) files.push_back({"VORN_SHM_FILE", *config.SHM_FILE});
    if (!claim_state_files(files, &error)) {
        log_event(LogLevel::error, error);
        return 3;
    }
    for (const StateFile& file : files) remove_leftover_temporaries(file.path);

    init_upstream_client();  // before any thread starts; reads the CA bundle
    log_start();
    if (fleet_enabled()) {
        // The endpoints are named, never the password.
        log_event(LogLevel::info, "fleet mode: fleet \"" + config.FLEET_NAME + "\" on etcd " +
                                      *config.FLEET_ETCD +
                                      (fleet_shares_readings() ? ", readings shared" : ""));
    }
    for (const std::string& problem : init_fleet_client()) log_event(LogLevel::error, problem);
    load_cache();
    {
        std::lock_guard guard(_lock);
        note_restored_last_ok_unlocked(startup_mono);
    }
    load_usage();  // after the cache, so that its failure overwrites a restored last_error
    log_resumed_state();
    start_synced_cache_copy();
    start_fleet_watch();
    // The first reservation is on disk before the page lets anyone compute.
    start_floor_reservation();
    open_model_page();
    start_refresher();
    install_exit_handlers();
    set_service_status_source(current_service_status);
    plan_descriptors();
    int status = serve_http(start_notifications);
    // The listener failed. A normal exit would destroy the state under the refresher thread;
    // end the process at once instead, as the signal path does, after waiting a while for a
    // save under way.
    stop_file_saves(kExitSaveWaitSec);
    close_model_page();
    flush_log(kExitLogWaitSec);
    std::fflush(nullptr);
    _exit(status);
}
