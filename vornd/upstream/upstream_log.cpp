// What the log tells of upstream attempts: a run of failures as its first one, a summary a
// minute at most, and the recovery.
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

LoggedFailureRun upstream_failures{"upstream", LogLevel::warning, {}, {}};

}  // namespace

void log_upstream_failure(std::string_view error) {
    // The log's run scrubs the text of secrets, as last_error has it.
    log_failure(upstream_failures, error);
}

void log_upstream_recovery() {
    log_recovery(upstream_failures);
}

}  // namespace vornd
