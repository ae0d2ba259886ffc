// Start-up of the client to its first screen (no recorded user: the sign-in
// screen) against a bare Qt window made and shown in the same run, with the
// resident memory each adds.  Runs offscreen unless a display is set.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/lifecycle.h"
#include "base/database.h"
#include "base/logger.h"
#include "initialize/initialize.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "ui/shell/root.h"

namespace {

namespace fs = std::filesystem;

// The second field of /proc/self/statm is the resident size in pages, so it is scaled by the page
// size: 25,600 pages of 4,096 bytes give 100 MiB. Both numbers start at 0, so a file that can't be
// opened gives 0.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A throwaway home for the client: its install, data and config folders all lie under one
// temporary folder. It must exist before the client is built and outlive it, since the destructor
// deletes the folder.
struct Environment {
    fs::path dir;
    Environment() {
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable string of its own.
        std::string tmpl = (fs::temp_directory_path() / "orvacloud-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const fs::path source = fs::path(ORVACLOUD_SOURCE_DIR) / "resource";
        fs::create_directories(dir / "install" / "resource");
        for (const char* f : {"config.json", "screens_win.json", "screens_mac.json"}) {
            fs::copy_file(source / f, dir / "install" / "resource" / f);
        }
        ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "appdata");
        orvacloud::logger::setup(dir / "appdata" / "OrvaCloud");
        orvacloud::initialize::set_installation_folder(dir / "install");
        orvacloud::initialize::set_config_file_path(dir / "install" / "resource" / "config.json");
        orvacloud::main::set_exit_handler([] {});
    }
    ~Environment() {
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_BareQtWindow(benchmark::State& state) {
    double grown = 0;
    for (auto _ : state) {
        const double before = resident_mib();
        auto* window = new QMainWindow;
        window->setCentralWidget(new QLabel("Hello"));
        window->show();
        QCoreApplication::processEvents();
        // Measured while the window still exists. Only the largest growth is kept, as later rounds
        // can reuse memory already held: growths of 12, 0 and 1 MiB report 12.
        grown = std::max(grown, resident_mib() - before);
        delete window;
        QCoreApplication::processEvents();
    }
    state.counters["rss_MiB"] = resident_mib();
    state.counters["rss_growth_MiB"] = grown;
}

void BM_ClientToFirstScreen(benchmark::State& state) {
    Environment env;
    double grown = 0;
    for (auto _ : state) {
        const double before = resident_mib();
        bool shown = false;
        auto app = std::make_unique<orvacloud::main::OrvaCloud>();
        // Set before build(), so a first screen shown during the build is noticed too. Without
        // this call the wait below would not end.
        app->on_first_screen = [&](const std::string&) { shown = true; };
        app->build();
        while (!shown) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(app->root()->current());
        grown = std::max(grown, resident_mib() - before);
        // Teardown and the return to a fresh state stay off the clock.
        state.PauseTiming();
        app.reset();
        QCoreApplication::processEvents();
        orvacloud::initialize::release_instance_lock();
        orvacloud::initialize::reset_state();
        orvacloud::database::DesktopDB::reset();
        // Environment sets these two paths once only, so they are given again after the reset for
        // the next round.
        orvacloud::initialize::set_installation_folder(env.dir / "install");
        orvacloud::initialize::set_config_file_path(env.dir / "install" / "resource" /
                                                    "config.json");
        state.ResumeTiming();
    }
    state.counters["rss_MiB"] = resident_mib();
    state.counters["rss_growth_MiB"] = grown;
}

BENCHMARK(BM_BareQtWindow)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ClientToFirstScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform when QApplication is constructed, so this has to come first. Either
    // variable being set leaves the choice alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication qt(argc, argv);
    // Every round closes its window, which must not ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
