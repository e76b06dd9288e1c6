// The ground's internals: the clock seam's test controls and what its own files share. No other
// subsystem includes this header; tests do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vornd/frame/frame.h"

namespace vornd {

// ---- Text forms of instants (timestamps.cpp) --------------------------------------------------

// The offset form of utcnow_iso for an instant given in microseconds since the epoch.
std::string iso_offset_from_micros(int64_t micros);

// ---- Clock seam (clock.cpp) -------------------------------------------------------------------

// Test control: once set, the clocks read these values until changed or released.
void set_fake_clock(double monotonic_sec, int64_t wall_micros);
void advance_fake_clock(double seconds);  // moves both fake clocks forward
void use_real_clock();

// Waits go through the seam too. While a wait driver is installed (simulation tests, on the fake
// clock), Event::wait hands its wait to the driver instead of sleeping: the driver moves the fake
// clocks on, runs whatever its script holds up to the deadline (which may set the event), and
// returns once the event is set or the deadline (a monotonic instant) is reached.
struct Event;
using WaitDriver = std::function<void(Event& event, double deadline_mono)>;
// Installs driver; an empty one puts real waits back. Install it before the waiting thread starts.
void set_wait_driver(WaitDriver driver);
// The installed driver, or nullptr when waits are real.
const WaitDriver* wait_driver();

// What a test can see of timed waits on simulated time: how many wait now, and how many times
// they have looked at the fake clock so far (a wait looks again within a millisecond).
struct SimulatedWaits {
    int waiting;
    uint64_t looks;
};
SimulatedWaits simulated_waits();

// ---- The log's writer (log_writer.cpp) ---------------------------------------------------------

// Puts a line as written (log_line) into the writer's queue, or drops it when the queue is full;
// journal is the form of the line that tells of dropped ones.
void queue_log_line(std::string line, bool journal);
// Where the writer writes from now on (stderr until changed); tests point it at a pipe.
void set_log_output(int fd);

// ---- The file seam (file_operations.cpp) ------------------------------------------------------

// Every file operation of the daemon's saves and loads (files.cpp, file_saves.cpp) goes through
// this table, the system's calls by default. Each entry has its call's contract: -1 (or false)
// with errno on failure. A test puts an in-memory file system in its place to see what a power
// cut would leave. The model page's mapped file stays on the real calls: memory can't map it.
struct FileOperations {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*fstat)(int fd, struct stat* info);
    int (*fchmod)(int fd, mode_t mode);
    int (*stat)(const char* path, struct stat* info);
    int (*lstat)(const char* path, struct stat* info);
    int (*rename)(const char* from, const char* to);
    // Swaps the two names in one step (renameat2 with RENAME_EXCHANGE).
    int (*exchange)(const char* a, const char* b);
    int (*unlink)(const char* path);
    // The names in folder, "." and ".." left out.
    bool (*list_folder)(const char* folder, std::vector<std::string>* names);
};
// The table in use: the real calls unless a test installed its own.
const FileOperations& file_operations();
// Test control: installs ops (which must outlive its use); nullptr puts the real calls back.
// Install it while no save or load runs.
void set_file_operations(const FileOperations* ops);

// ---- Files (files.cpp, file_saves.cpp, mapped_files.cpp) ---------------------------------------

// Whether candidate is a temporary file name that replace_file makes for a file named base_name.
bool is_temporary_name_of(std::string_view base_name, std::string_view candidate);
// A fresh name of that form for a file at path.
std::string temporary_name(const std::string& path);
// The folder that holds path, for opening it (to sync it or to list it).
std::string folder_of(const std::string& path);
// "what path: " and the text of errno.
std::string describe_errno(const std::string& what, const std::string& path);

}  // namespace vornd
