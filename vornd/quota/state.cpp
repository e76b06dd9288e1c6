// The quota's record of state and its reset.
#include "vornd/quota/quota.h"

namespace vornd {

QuotaState _quota;

void reset_quota_unlocked() {
    _quota = QuotaState{};
}

namespace {
const StateReset kReset{reset_quota_unlocked};
}  // namespace

}  // namespace vornd
