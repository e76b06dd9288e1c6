// The model page: the file of vorn/page.h's layout in which the daemon publishes its model, so
// that a program on the host computes the time /now would answer without asking. Only this file
// writes it, always under _lock, so there is one writer.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

constexpr mode_t kPageMode = 0644;  // readers check that nobody else can write it

struct ModelPage {
    MappedFile file;
    std::string path;
    vorn_page out;  // the members the page holds now
};
// The open page, or nullptr without one; guarded by _lock. Never freed: a thread may still
// publish while the process ends.
ModelPage* page = nullptr;

uint32_t mode_word(Mode mode) {
    switch (mode) {
        case Mode::live:
            return VORN_PAGE_LIVE;
        case Mode::holdover:
            return VORN_PAGE_HOLDOVER;
        case Mode::warming:
            break;
    }
    return VORN_PAGE_WARMING;
}

uint32_t quota_word(QuotaGrade grade) {
    switch (grade) {
        case QuotaGrade::unlimited:
            return VORN_PAGE_QUOTA_UNLIMITED;
        case QuotaGrade::ok:
            return VORN_PAGE_QUOTA_OK;
        case QuotaGrade::warning:
            return VORN_PAGE_QUOTA_WARNING;
        case QuotaGrade::critical:
            return VORN_PAGE_QUOTA_CRITICAL;
        case QuotaGrade::exhausted:
            break;
    }
    return VORN_PAGE_QUOTA_EXHAUSTED;
}

// The word at byte offset of page, as a whole 8-byte atomic.
std::atomic_ref<uint64_t> word_at(vorn_page* page, size_t offset) {
    return std::atomic_ref<uint64_t>(
        *reinterpret_cast<uint64_t*>(reinterpret_cast<unsigned char*>(page) + offset));
}

// The members between the sequence and the spare words: flags up to and with the checksum.
constexpr size_t kMembersFrom = offsetof(vorn_page, flags);
constexpr size_t kMembersEnd = offsetof(vorn_page, unused);

}  // namespace

vorn_page model_page_members_unlocked(double t) {
    vorn_page p;
    std::memset(&p, 0, sizeof p);
    p.magic = VORN_PAGE_MAGIC;
    p.layout_version = VORN_PAGE_LAYOUT_VERSION;
    p.size = VORN_PAGE_SIZE;
    p.writer_pid = static_cast<uint32_t>(::getpid());
    p.published_mono = t;
    p.valid_until_mono = page_valid_until_unlocked(t);
    Mode mode = current_mode_unlocked(t);
    p.mode = mode_word(mode);
    p.quota_grade = quota_word(_timekeeping.page_quota_grade);
    // Live until the age passes the threshold in force now; a change of pace republishes.
    p.live_until_mono = HUGE_VAL;
    if (mode == Mode::live) {
        if (auto age = cache_age_sec_unlocked())
            p.live_until_mono = t + (target_live_refresh_sec_unlocked(t) * 1.5 - *age);
    }
    // /now serves a time only with a reading and an anchor.
    if (_timekeeping.cache && _timekeeping.anchor_vorn_epoch && _timekeeping.anchor_mono) {
        p.flags |= VORN_PAGE_HAS_MODEL;
        p.anchor_mono = *_timekeeping.anchor_mono;
        p.anchor_vorn = *_timekeeping.anchor_vorn_epoch;
        p.anchor_utc = _timekeeping.anchor_utc_epoch.value_or(*_timekeeping.anchor_vorn_epoch);
        p.rate = _timekeeping.model_frequency;
    }
    if (_timekeeping.slew_start_mono && _timekeeping.slew_end_mono) {
        p.flags |= VORN_PAGE_HAS_SLEW;
        p.slew_start_mono = *_timekeeping.slew_start_mono;
        p.slew_end_mono = *_timekeeping.slew_end_mono;
        p.slew_rate = _timekeeping.slew_rate;
        p.slew_total = _timekeeping.slew_total_sec;
    }
    if (_timekeeping.last_served_epoch) {
        p.flags |= VORN_PAGE_HAS_FLOOR;
        p.floor_vorn = *_timekeeping.last_served_epoch;
    }
    if (_timekeeping.bound_since_mono) {
        p.flags |= VORN_PAGE_HAS_BOUND;
        p.bound_base_sec = _timekeeping.bound_base_sec;
        p.bound_since_mono = *_timekeeping.bound_since_mono;
        p.bound_drift = bound_drift_unlocked();
    }
    return p;
}

void begin_page_write(vorn_page* target) {
    auto sequence = word_at(target, offsetof(vorn_page, sequence));
    // Odd while the members change: a reader that saw it (or sees it change) tries again. The
    // clock's next reading must come after the odd store is visible to every reader, so that a
    // reader that still saw it even read its clock before: a full fence orders memory only, so
    // the processor's own barrier for the counter read follows (Intel's MFENCE; LFENCE before
    // RDTSC, arm64's DSB before the ISB of the kernel's counter read).
    sequence.store(sequence.load(std::memory_order_relaxed) | 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("mfence\n\tlfence" ::: "memory");
#elif defined(__aarch64__)
    asm volatile("dsb ish" ::: "memory");
#endif
}

vorn_page end_page_write(vorn_page* target, const vorn_page& members) {
    vorn_page next = members;
    next.checksum = vorn_page_checksum(&next);
    const auto* words = reinterpret_cast<const unsigned char*>(&next);
    for (size_t offset = kMembersFrom; offset < kMembersEnd; offset += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, words + offset, sizeof word);
        word_at(target, offset).store(word, std::memory_order_relaxed);
    }
    auto sequence = word_at(target, offsetof(vorn_page, sequence));
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return next;
}

void write_page(vorn_page* target, const vorn_page& members) {
    begin_page_write(target);
    end_page_write(target, members);
}

void publish_model_page_unlocked(double t) {
    if (page == nullptr) return;
    auto* target = reinterpret_cast<vorn_page*>(page->file.data);
    begin_page_write(target);
    // Readers compute times the daemon never served, and calls that read one page after
    // another keep in order with no mark of their own only when each new page starts at or
    // above the highest time the one before could give. Taking that as served does it: the
    // new members' floor holds it. It lies below the durably reserved floor, as the members
    // going out give no time past their limit.
    double w = std::max(t, monotonic_now());
    if (auto given = highest_time_given(page->out, w))
        _timekeeping.last_served_epoch =
            std::max(*given, _timekeeping.last_served_epoch.value_or(*given));
    page->out = end_page_write(target, model_page_members_unlocked(w));
}

void note_served_floor_moved_unlocked(double t) {
    if (page == nullptr || !_timekeeping.slew_end_mono || t >= *_timekeeping.slew_end_mono) return;
    // Only a model that runs backwards for a while can fall below the new floor; otherwise the
    // page's floor and the new one give every reader the same time from t on.
    if (1.0 + _timekeeping.model_frequency + _timekeeping.slew_rate < 0.0)
        publish_model_page_unlocked(t);
}

void open_model_page() {
    if (!config.SHM_FILE) return;
    const std::string& path = *config.SHM_FILE;
    auto* opened = new ModelPage{{}, path, {}};
    std::string error;
    if (!create_mapped_file(path, VORN_PAGE_SIZE, kPageMode, &opened->file, &error)) {
        log_event(LogLevel::error, "no model page: " + error);
        delete opened;
        return;
    }
    auto* fresh = reinterpret_cast<vorn_page*>(opened->file.data);
    {
        std::lock_guard guard(_lock);
        // The header first, then the members; the file is not at its name yet, so nobody reads.
        vorn_page members = model_page_members_unlocked(monotonic_now());
        fresh->magic = members.magic;
        fresh->layout_version = members.layout_version;
        fresh->size = members.size;
        begin_page_write(fresh);
        opened->out = end_page_write(fresh, members);
        if (!publish_mapped_file(&opened->file, path, &error)) {
            unmap_file(&opened->file);
            delete opened;
            log_event(LogLevel::error, "no model page: " + error);
            return;
        }
        page = opened;
    }
    log_event(LogLevel::info, "model page at " + path);
}

void close_model_page() {
    std::string path;
    {
        std::lock_guard guard(_lock);
        if (page == nullptr) return;
        double t = monotonic_now();
        vorn_page members = model_page_members_unlocked(t);
        members.valid_until_mono = t;  // readers stop at once
        write_page(reinterpret_cast<vorn_page*>(page->file.data), members);
        unmap_file(&page->file);
        path = page->path;
        delete page;
        page = nullptr;
    }
    std::string error;
    if (!remove_file(path, &error)) log_event(LogLevel::warning, error);
}

}  // namespace vornd
