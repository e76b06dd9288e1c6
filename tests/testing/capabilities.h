// Root without its file-permission override, for the tests of files the daemon may not read.
// Capabilities belong to a thread (and to the threads it starts afterwards), so the guard acts
// on the calling thread only and gives the capabilities back when it ends.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vornd::testing {

struct WithoutPermissionOverride {
    bool dropped = false;  // true when permissions now bind this thread as they bind any user
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[_LINUX_CAPABILITY_U32S_3]{};

    WithoutPermissionOverride() {
        if (::geteuid() != 0) {
            dropped = true;  // an ordinary user has no override to drop
            return;
        }
        if (::syscall(SYS_capget, &header, saved) != 0) return;
        __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) reduced[i] = saved[i];
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        dropped = ::syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (::geteuid() == 0 && dropped) ::syscall(SYS_capset, &header, saved);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
};

}  // namespace vornd::testing
