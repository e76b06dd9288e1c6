// The serving loop: the one io context on a small fixed pool of io threads, each watched by a
// progress mark, and what the roof runs on it (the exit on a signal, its repeating jobs).
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "vornd/frame/frame.h"
#include "vornd/http/session.h"

namespace vornd {
namespace listening {
namespace {

constexpr int kIoThreads = 2;

std::unique_ptr<asio::signal_set> exit_signals;

// A job the roof runs on the serving loop every interval (its notices to the service manager).
struct RepeatingJob {
    asio::steady_timer timer;
    std::chrono::microseconds interval;
    std::function<void()> job;
};
std::vector<std::unique_ptr<RepeatingJob>> repeating_jobs;

void run_later(RepeatingJob* job) {
    job->timer.expires_after(job->interval);
    job->timer.async_wait([job](beast::error_code ec) {
        if (ec) return;
        job->job();
        run_later(job);
    });
}

// One mark per io thread: the instant its current slice of the loop began. A thread stuck in a
// handler never starts the next slice.
constexpr auto kIoSlice = std::chrono::milliseconds(250);
ProgressMark io_progress[kIoThreads] = {{"an io thread", 10.0}, {"an io thread", 10.0}};

void run_io_thread(ProgressMark* mark) {
    do {
        mark->busy_since.store(monotonic_now());
        io().run_for(kIoSlice);
    } while (!io().stopped());
}

}  // namespace

asio::io_context& io() {
    static asio::io_context context(kIoThreads);
    return context;
}

void run_io_threads() {
    for (ProgressMark& mark : io_progress) {
        mark.busy_since.store(monotonic_now());
        watch_progress(&mark);
    }
    std::vector<std::thread> helpers;
    for (int i = 1; i < kIoThreads; ++i) helpers.emplace_back(run_io_thread, &io_progress[i]);
    run_io_thread(&io_progress[0]);
    for (auto& helper : helpers) helper.join();
}

}  // namespace listening

// Each function below names listening in its own body, never at namespace scope, where the
// directive would reach every file a unity build puts after this one.
void on_exit_signal(std::function<void(int signal_number)> handler) {
    using namespace listening;
    exit_signals = std::make_unique<asio::signal_set>(io(), SIGTERM, SIGINT);
    exit_signals->async_wait([handler = std::move(handler)](beast::error_code ec, int number) {
        if (!ec) handler(number);
    });
}

void run_on_serving_loop_every(std::chrono::microseconds interval, std::function<void()> job) {
    using namespace listening;
    auto* added = repeating_jobs
                      .emplace_back(std::make_unique<RepeatingJob>(
                          RepeatingJob{asio::steady_timer(io()), interval, std::move(job)}))
                      .get();
    run_later(added);
}

}  // namespace vornd
