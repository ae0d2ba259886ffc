// What a signed-in client with nothing to do costs, on stored trees of
// 10,000 to 1,000,000 objects (folders of 99 downloaded files):
// - one scheduled tick (a delta run that lists no change, then the tick's
//   own statements), in CPU milliseconds of the client's process, against
//   the limit of 10 ms at 1,000,000 objects and against 1.5 times the tick
//   at 10,000 objects (the tick must not grow with the tree).  Each size is
//   a client process of its own (this program started again as a worker)
//   with its own service double, and the sizes tick in turn, round after
//   round, so that a machine that slows down or speeds up during the run
//   weighs on every size alike.  A tick's figure is the median of its
//   rounds; the service double's work is in its own process and not
//   counted.  ORVACLOUD_BENCH_TICK_ROUNDS sets the rounds (101);
// - the idle client: the watcher on the same tree on disk plus one tick a
//   minute, in percent of a core over the period against 0.1%.  The period
//   is 60 s; ORVACLOUD_BENCH_IDLE_SECONDS sets another.
// Each figure is given beside its limit ("..._limit"), and "within" is 1
// when the figure holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "listing_fixture.h"
#include "shared_state/config.h"
#include "sync_engine/schedule.h"
#include "watcher/observer.h"

using namespace orvacloud;
using namespace orvacloud::bench;

namespace {

constexpr double kTickLimitMs = 10;
constexpr double kTickGrowthLimit = 1.5;
constexpr double kIdleLimitPercent = 0.1;

ListingFixture& fixture() {
    static ListingFixture f;
    return f;
}

// The stored tree of the last call, kept while the size stays.
void stored_tree(int objects) {
    static int stored = -1;
    if (stored == objects) return;
    auto& f = fixture();
    f.store_tree(objects);
    stored = objects;
}

// The listing has nothing new: one empty page.
void script_empty_listing() {
    fixture().service->script("nmsSyncDeltaAPI", ListingFixture::pages({}, [](int page) {
                                  return "sync/delta?lastSyncDate=1&page=" + std::to_string(page);
                              }));
}

void tick() {
    script_empty_listing();
    sync_engine::run_scheduled_tick(kUser);
}

// ---- the tick, one client process per size --------------------------------

constexpr const char* kWorkerFlag = "--tick-worker=";
const std::vector<int> kTickSizes = {10000, 100000, 1000000};

// The worker reads its orders from this descriptor and answers on the next
// one; what the client prints goes to the standard error.
constexpr int kOrdersFd = 3;
constexpr int kAnswersFd = 4;

// A worker: stores `objects` objects, then answers each "t" order with the
// CPU seconds of one tick of its own process, and ends on "q" or at the
// end of the orders.
int tick_worker(int objects) {
    for (int fd : {kOrdersFd, kAnswersFd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A parent gone leaves a failed write, and the worker still cleans up.
    ::signal(SIGPIPE, SIG_IGN);
    FILE* orders = ::fdopen(kOrdersFd, "r");
    FILE* answers = ::fdopen(kAnswersFd, "w");
    if (orders == nullptr || answers == nullptr) return 2;
    std::setvbuf(answers, nullptr, _IOLBF, 0);
    ::dup2(2, 1);
    stored_tree(objects);
    // The tree was written past the client: the first ticks see all of it,
    // as the client's own earlier runs would have.
    tick();
    tick();
    std::fprintf(answers, "ready\n");
    char line[16];
    while (std::fgets(line, sizeof line, orders) != nullptr && line[0] == 't') {
        script_empty_listing();
        const double before = process_cpu_seconds();
        sync_engine::run_scheduled_tick(kUser);
        if (std::fprintf(answers, "%.9f\n", process_cpu_seconds() - before) < 0) break;
    }
    return 0;
}

// This program started again as the worker of one size.
class TickWorker {
public:
    explicit TickWorker(int objects) : objects_(objects) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Above the worker's own descriptors, so that none is moved over another.
        for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) {
            const int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
            ::close(*fd);
            *fd = high;
        }
        const std::string flag = kWorkerFlag + std::to_string(objects);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(to_child[0], kOrdersFd);
            ::dup2(from_child[1], kAnswersFd);
            ::execl("/proc/self/exe", "bench_idle", flag.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = ::fdopen(to_child[1], "w");
        from_ = ::fdopen(from_child[0], "r");
        std::setvbuf(to_, nullptr, _IOLBF, 0);
    }
    ~TickWorker() {
        std::fputs("q\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    TickWorker(const TickWorker&) = delete;
    TickWorker& operator=(const TickWorker&) = delete;

    int objects() const { return objects_; }
    // Waits until the worker has stored its tree.
    void wait_ready() {
        if (read_line() != "ready")
            throw std::runtime_error("the tick worker of " + std::to_string(objects_) +
                                     " objects did not start");
    }
    // CPU seconds of one tick.
    double tick() {
        std::fputs("t\n", to_);
        const std::string answer = read_line();
        if (answer.empty()) throw std::runtime_error("the tick worker ended");
        return std::strtod(answer.c_str(), nullptr);
    }

private:
    std::string read_line() {
        char line[64];
        if (std::fgets(line, sizeof line, from_) == nullptr) return "";
        std::string out(line);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    int objects_;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string size_name(int objects) {
    return objects >= 1000000 ? std::to_string(objects / 1000000) + "M"
                              : std::to_string(objects / 1000) + "k";
}

// CPU milliseconds of each tick, by size (in the order of kTickSizes).
std::vector<std::vector<double>> tick_rounds(int rounds) {
    std::vector<std::unique_ptr<TickWorker>> workers;
    for (int objects : kTickSizes) workers.push_back(std::make_unique<TickWorker>(objects));
    for (auto& w : workers) w->wait_ready();
    // Round after round each size ticks once, starting with another size
    // each round.
    std::vector<std::vector<double>> ms(workers.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const std::size_t w = (i + static_cast<std::size_t>(round)) % workers.size();
            ms[w].push_back(1000 * workers[w]->tick());
        }
    }
    return ms;
}

void BM_NoChangeTick(benchmark::State& state) {
    const char* env = std::getenv("ORVACLOUD_BENCH_TICK_ROUNDS");
    const int rounds = std::max(1, env ? std::atoi(env) : 101);
    for (auto _ : state) {
        std::vector<std::vector<double>> ms;
        try {
            ms = tick_rounds(rounds);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        const double base = median(ms.front());
        bool within = true;
        for (std::size_t w = 0; w < ms.size(); ++w) {
            const std::string name = size_name(kTickSizes[w]);
            const double m = median(ms[w]);
            state.counters["tick_cpu_ms_" + name] = m;
            if (w + 1 == ms.size()) {
                state.counters["tick_cpu_ms_limit_" + name] = kTickLimitMs;
                within = within && m <= kTickLimitMs;
            }
            if (w > 0) {
                const double growth = base > 0 ? m / base : 0;
                state.counters["growth_" + name + "_from_10k"] = growth;
                within = within && growth <= kTickGrowthLimit;
            }
        }
        state.counters["growth_limit"] = kTickGrowthLimit;
        state.counters["rounds"] = rounds;
        state.counters["within"] = within ? 1 : 0;
    }
}

// The files of the stored tree on disk (empty), where they are missing.
void files_on_disk(int objects) {
    const std::string home = fixture().tree_home();
    for (int n = 1; n < objects; ++n) {
        if (n % (kFilesPerFolder + 1) == 0) continue;
        const std::string path = utils::join_path(
            utils::join_path(home, "Folder " + std::to_string(n / (kFilesPerFolder + 1))),
            "photo " + std::to_string(n) + ".jpg");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
}

class NoHandler : public polling::EventHandler {};

void BM_IdleClient(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    stored_tree(objects);
    files_on_disk(objects);
    tick();
    tick();
    const char* env = std::getenv("ORVACLOUD_BENCH_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    const std::string root = fixture().tree_home();
    const auto snapshot = (fixture().dir / "watcher-snapshot").string();
    {
        // The state of the tree as an earlier run left it: no replay at start.
        watcher::PersistantObserver earlier(snapshot, -1);
        earlier.schedule(std::make_shared<NoHandler>(), root);
        earlier.start();
        earlier.stop();
        earlier.join();
    }
    for (auto _ : state) {
        watcher::PersistantObserver observer(snapshot, -1);
        observer.schedule(std::make_shared<NoHandler>(), root);
        observer.start();
        const double cpu0 = process_cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        const auto end = w0 + std::chrono::duration<double>(seconds);
        // One tick at the start of every minute, as the schedule runs them.
        for (auto next = w0; next < end; next += std::chrono::seconds(60)) {
            std::this_thread::sleep_until(next);
            tick();
        }
        std::this_thread::sleep_until(end);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double percent = 100.0 * (process_cpu_seconds() - cpu0) / wall;
        state.counters["idle_percent_of_core"] = percent;
        state.counters["idle_percent_limit"] = kIdleLimitPercent;
        state.counters["within"] = percent < kIdleLimitPercent ? 1 : 0;
        state.counters["idle_seconds"] = wall;
        observer.stop_on_corrupt();
        observer.join();
    }
    state.counters["stored"] = objects;
}

}  // namespace

BENCHMARK(BM_NoChangeTick)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleClient)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
    const std::size_t flag_length = std::strlen(kWorkerFlag);
    if (argc == 2 && std::strncmp(argv[1], kWorkerFlag, flag_length) == 0)
        return tick_worker(std::atoi(argv[1] + flag_length));
    // A worker that ends early leaves a failed write here, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
