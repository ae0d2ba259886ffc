// Random interleavings of the user, another device, the watcher, the
// change processor, the upload worker, the delta run and the download
// worker, each run from a seed.  The real components run one step at a
// time on the test's thread (the watcher as a replay of what changed since
// its last pass), so a seed gives the same order on every machine.
//
// The sync folder is split so that the outcome of every sequence is known:
//   L/  only the user changes it (edits, saves through a temporary file,
//       appends, truncation, new, deleted, renamed and moved files and
//       folders): the service ends equal to what the user left.  Seeds run
//       with links also put a link to a file or a folder outside the sync
//       folder in the place of a file or a folder: to the sync folder the
//       item is gone, the link stays as the user left it, and nothing
//       behind it is changed or sent up.
//   S/  three files both sides edit in place: each ends with the last bytes
//       written to it, or, where both sides changed it at once, one side in
//       the file and the other in one conflict copy; no copy otherwise.
//   W/  a writer that makes missing folders as it goes writes files into
//       folders named with a backslash: every file reaches the service
//       once, in folders of names the service takes.
//   R/  only the other device changes it, names over 255 bytes included:
//       the sync folder ends equal to the service, less the items whose
//       names the disk refuses, of which the user has been told.
//   X/  both sides, crossing: the user deletes and renames folders while
//       the other device moves their files out into X/Out, renames them
//       and adds files to them.  A file moved out of a folder the user
//       deleted lives on in X/Out; what stayed in it, or was added to it,
//       goes with the folder; what was added to a folder the user renamed
//       is in it under its new name.  (Seeds run with crossing only; the
//       starting tree holds X/ always.)
// Seeds run with faults also have the service fail, stall, slow or cut off
// its next answer to one of the routes a sync calls (some of those calls
// carried out, their answers lost), or hand a call that reads bytes it must
// not take: the outcome is the same, once the service is well again.
// After every sequence the client runs until quiet; then the trees are
// equal (but for the held-back names), nothing is left queued, and the
// stored cursor is the service's last date.
//
// A fixed set of seeds runs with the suite.  By hand, any seed and length:
//   ORVACLOUD_RANDOM_SEED=<n> [ORVACLOUD_RANDOM_STEPS=<steps>, default 60]
//   [ORVACLOUD_RANDOM_SHRINK_SECONDS=<s>, default 40, which keeps a case of
//   the suite within its watchdog]
//   [ORVACLOUD_RANDOM_SHRINK_ON=<text of the problem to keep while shrinking>]
//   [ORVACLOUD_RANDOM_LOG=1: the client's log of each run that fails]
//   [ORVACLOUD_RANDOM_LINKS=1: the user puts links in L/ too]
//   [ORVACLOUD_RANDOM_CROSSING=1: both sides change X/ too]
//   [ORVACLOUD_RANDOM_FAULTS=1: the service now and then fails, stalls or
//   cuts off an answer, or hands a reading call bytes it must not take]
//   build/tests/orvacloud_tests --gtest_filter='RandomSeed.*'
// (RandomSeed.FromTheEnvironment; skipped when no seed is given).  A
// failing seed prints its problems and the shortest sequence found that
// still fails, one operation a line.  The sequence made from a seed depends
// only on what the client does with it, so it changes with the client;
// some orders inside the client (paths in hashed containers, the dates of
// the service) may vary a detail between two runs of one seed.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "change_event_handler/change_event_handler.h"
#include "local_store/local_store.h"
#include "shared_state/state.h"
#include "support/shrink.h"
#include "support/whole_sync.h"
#include "sync_engine/download_worker.h"
#include "sync_engine/state.h"
#include "sync_engine/unsent_changes.h"
#include "upload_event_worker/worker.h"
#include "utils/files.h"
#include "watcher/watcher.h"

// Own namespace: the test programs compile in batches of several files.
namespace orvacloud::testing::sync_random {
namespace {

namespace fs = std::filesystem;
using database::DesktopDB;

enum class Kind {
    // the user, in L/
    edit,
    save,
    append,
    truncate,
    create,
    remove,
    rename,
    move,
    mkdir,
    rmdir,
    rename_dir,
    move_dir,
    // the user puts a link to something outside the sync folder in the place
    // of a file or a folder (with seeds run with links)
    link_file,
    link_dir,
    // the user's writer, in W/
    writer,
    // the user and the other device, on the files of S/
    shared_local,
    shared_remote,
    // in X/: the user deletes, renames or moves a file, or deletes or
    // renames a folder; the other device moves a file into X/Out or
    // renames it
    cross_rm,
    cross_move_here,
    cross_rmdir,
    cross_rename_dir,
    cross_move_out,
    cross_rename,
    cross_add,
    cross_mkdir,
    cross_edit,
    // the other device, in R/
    remote_add,
    remote_modify,
    remote_rename,
    remote_move,
    remote_delete,
    remote_mkdir,
    remote_long_name,
    remote_long_folder,
    // the client
    watch,
    process,
    upload,
    delta,
    download,
    // the service fails, stalls or cuts off the next answer of one of its
    // routes (with seeds run with faults)
    fault,
};

// One step of a sequence: `a` the item (a path below the sync folder), `b`
// the new path, name or way of writing, `content` the bytes written.
struct Op {
    Kind kind;
    std::string a, b, content;
};

std::string shown(const std::string& text) {
    std::string out;
    for (char c : utils::printable_text(text))
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    if (out.size() <= 48) return out;
    std::size_t cut = 24;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    return out.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string describe(const Op& op) {
    const std::string bytes = " (" + std::to_string(op.content.size()) + " bytes)";
    switch (op.kind) {
        case Kind::edit:
            return "user edits " + op.a + " in place" + bytes;
        case Kind::save:
            return "user saves " + op.a + " through a temporary file" + bytes;
        case Kind::append:
            return "user appends to " + op.a + bytes;
        case Kind::truncate:
            return "user empties " + op.a;
        case Kind::create:
            return "user creates " + op.a + bytes;
        case Kind::remove:
            return "user deletes " + op.a;
        case Kind::rename:
            return "user renames " + op.a + " to " + op.b;
        case Kind::move:
            return "user moves " + op.a + " to " + op.b;
        case Kind::mkdir:
            return "user makes folder " + op.a;
        case Kind::rmdir:
            return "user deletes folder " + op.a;
        case Kind::rename_dir:
            return "user renames folder " + op.a + " to " + op.b;
        case Kind::move_dir:
            return "user moves folder " + op.a + " to " + op.b;
        case Kind::link_file:
            return "user puts a link to a file outside the sync folder in the place of " + op.a;
        case Kind::link_dir:
            return "user puts a link to a folder outside the sync folder in the place of " + op.a;
        case Kind::writer:
            return "a writer makes its folders and writes " + shown(op.a) + bytes;
        case Kind::shared_local:
            return "user " + op.b + " " + op.a + bytes;
        case Kind::shared_remote:
            return "another device edits " + op.a + bytes;
        case Kind::cross_rm:
            return "user deletes " + op.a;
        case Kind::cross_move_here:
            return "user moves " + op.a + " to " + op.b;
        case Kind::cross_rmdir:
            return "user deletes folder " + op.a;
        case Kind::cross_rename_dir:
            return "user renames folder " + op.a + " to " + op.b;
        case Kind::cross_move_out:
            return "another device moves " + op.a + " into X/Out";
        case Kind::cross_rename:
            return "another device renames " + op.a + " to " + op.b;
        case Kind::cross_add:
            return "another device adds " + op.a + bytes;
        case Kind::cross_mkdir:
            return "another device makes folder " + op.a;
        case Kind::cross_edit:
            return "another device edits " + op.a + bytes;
        case Kind::remote_add:
            return "another device adds " + op.a + bytes;
        case Kind::remote_modify:
            return "another device edits " + shown(op.a) + bytes;
        case Kind::remote_rename:
            return "another device renames " + shown(op.a) + " to " + shown(op.b);
        case Kind::remote_move:
            return "another device moves " + shown(op.a) + " into " + shown(op.b);
        case Kind::remote_delete:
            return "another device deletes " + shown(op.a);
        case Kind::remote_mkdir:
            return "another device makes folder " + op.a;
        case Kind::remote_long_name:
            return "another device renames " + shown(op.a) + " to the long name " + shown(op.b);
        case Kind::remote_long_folder:
            return "another device adds the long-named folder " + shown(op.a) + " with " + op.b;
        case Kind::watch:
            return "watcher pass";
        case Kind::process:
            return "change processor pass";
        case Kind::upload:
            return "upload worker pass";
        case Kind::delta:
            return "delta run";
        case Kind::download:
            return "download worker pass";
        case Kind::fault:
            return "the service's next answer to " + op.a + " " + op.b;
    }
    return "?";
}

std::optional<std::string> slurp(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool put(const fs::path& path, const std::string& bytes, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out << bytes;
    return static_cast<bool>(out);
}

std::string parent_of(const std::string& rel) {
    const auto at = rel.rfind('/');
    return at == std::string::npos ? "" : rel.substr(0, at);
}

std::string name_of(const std::string& rel) {
    const auto at = rel.rfind('/');
    return at == std::string::npos ? rel : rel.substr(at + 1);
}

bool under(const std::string& rel, const std::string& folder) {
    return rel.size() > folder.size() && rel.compare(0, folder.size(), folder) == 0 &&
           rel[folder.size()] == '/';
}

// A path of which some name is longer than the disk takes.
bool refused_by_disk(const std::string& rel) {
    std::size_t from = 0;
    while (true) {
        const auto to = rel.find('/', from);
        const auto n = (to == std::string::npos ? rel.size() : to) - from;
        if (n > utils::kMaxNameBytes) return true;
        if (to == std::string::npos) return false;
        from = to + 1;
    }
}

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// A tree: relative path -> content (nullopt for a folder).
using Tree = std::map<std::string, std::optional<std::string>>;

// What is known of a file of S/ as the sequence goes.
struct Shared {
    std::string last;  // the last bytes written to it, on either side
    std::optional<std::string> local_last, remote_last;
    bool local_pending = false;   // written here, not yet seen on the service
    bool remote_pending = false;  // written there, not yet seen here
    // The versions each side wrote while pending.  Bytes one side writes
    // that the other wrote before its last pending version may be taken
    // for that version (no change, the other side having moved on from
    // it), or for a change of their own: either outcome holds both sides'
    // bytes (a conflict met later still asks for its own).
    std::set<std::string> local_versions, remote_versions;
    std::optional<std::pair<std::string, std::string>> either;
    // placing_steps_ when the other device last wrote it.
    int remote_step = 0;
    // Both sides changed it at once: these bytes must both survive, one in
    // the file and one in a conflict copy.  Nothing more is written to it.
    std::optional<std::pair<std::string, std::string>> conflict;
    // `either` when the conflict came: that earlier meeting may have left
    // a conflict copy of its own, of one of its two sides.
    std::optional<std::pair<std::string, std::string>> either_before;
    // Every side `either` held until the conflict: the download may have
    // met any of the writes it took in turn, and kept that one's copy.
    std::set<std::string> either_sides, either_sides_before;
    // The other side's bytes the user wrote here too before they came down:
    // every later write here may meet them, until the other side writes
    // again.
    std::optional<std::string> met;
};

const std::vector<std::string> kShared = {"S/s0.txt", "S/s1.txt", "S/s2.txt"};

// What the service may do to the next call of a route, as the service
// double plays it: `says` is how a sequence lists it.  A failure, a stall
// or a slow answer leaves the call undone, and the client must ask again;
// a call carried out whose answer is cut off leaves the client not knowing
// (the service takes the same call again as done: the same upload, move or
// removal, a folder that exists).  A route that only reads may also hand
// the client bytes it must not take (not JSON, an empty object, a download
// of other bytes).
struct FaultForm {
    std::string says;
    Json answer;
    bool reads_only;
};

const std::vector<FaultForm>& fault_forms() {
    static const std::vector<FaultForm> forms = {
        {"fails with 500", {{"status", 500}}, false},
        {"trickles filler, then fails with 503",
         {{"status", 503}, {"trickle", {{"chunks", 3}, {"interval_ms", 20}}}},
         false},
        {"is a dropped connection", {{"drop", true}}, false},
        {"comes after a stall of 300 ms", {{"stall_ms", 300}}, false},
        {"comes 64 bytes at a time", {{"slow", {{"bytes", 64}, {"interval_ms", 1}}}}, false},
        {"is carried out, its answer cut off after its first byte", {{"drop_after", 1}}, false},
        {"is carried out, its answer cut off after 40 bytes", {{"drop_after", 40}}, false},
        {"is carried out, its answer cut off after 300 bytes", {{"drop_after", 300}}, false},
        {"is a 200 of text that is not JSON",
         {{"status", 200}, {"raw", "<html><body>try again later</body></html>"}},
         true},
        {"is a 200 of an empty object", {{"status", 200}, {"body", Json::object()}}, true},
    };
    return forms;
}

// The routes a sync calls, and whether each only reads.
const std::vector<std::pair<std::string, bool>> kFaultRoutes = {
    {"nmsSyncDeltaAPI", true},     {"fileDownload", true},
    {"nmsCreateFolderAPI", false}, {"nmsMetadataOperationAPI", false},
    {"singleUploadAPI", false},    {"chunkInitiateAPI", false},
    {"chunkUploadAPI", false},     {"nmsSelectiveSyncAPI", true},
};

// One sequence in a fresh client and a fresh service double.
// Every open of what lies behind the user's links, from the moment each
// link is put: a client that follows a link on the way to a file of the
// sync folder opens the file behind it (or lists the folder behind it).
class OpensBehind {
public:
    OpensBehind() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpensBehind() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpensBehind(const OpensBehind&) = delete;
    OpensBehind& operator=(const OpensBehind&) = delete;

    // Watches `target` and every folder below it.
    void watch(const fs::path& target) {
        // Listed before any watch is on, so the listing is not seen.
        std::vector<fs::path> folders{target};
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            for (auto it = fs::recursive_directory_iterator(target, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
            }
        }
        for (const auto& folder : folders) add(folder);
    }

    // What was opened since the last call.
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        if (fd_ < 0) return {"the opens behind the links could not be watched"};
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    out.push_back("the opens behind the links overflowed their queue");
                    continue;
                }
                if (!(e->mask & IN_OPEN)) continue;
                const auto w = watched_.find(e->wd);
                if (w == watched_.end()) continue;
                fs::path item = w->second;
                if (e->len > 0 && e->name[0] != '\0') item /= e->name;
                out.push_back(item.string() + ((e->mask & IN_ISDIR) ? " (a folder)" : ""));
            }
        }
        return out;
    }

private:
    void add(const fs::path& path) {
        if (fd_ < 0) return;
        const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
        if (wd >= 0) watched_[wd] = path;
    }

    int fd_;
    std::map<int, fs::path> watched_;
};

class Session : public WholeSyncTest {
public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }

    // Runs `ops`, or, with a generator, makes `steps` operations from it
    // as it goes (kept in `ops`); then lets the client become quiet and
    // returns what is wrong (empty when nothing is).
    std::vector<std::string> run(std::vector<Op>& ops, std::mt19937* rng, int steps) {
        set_up_tree();
        if (HasFatalFailure()) return {"the starting tree could not be set up"};
        if (rng) {
            ops.clear();
            for (int i = 0; i < steps; ++i) {
                auto op = make(*rng, i);
                if (!op) continue;
                if (apply(*op)) ops.push_back(*op);
            }
        } else {
            for (const auto& op : ops) {
                if (!apply(op) && strict_)
                    problems_.push_back("could not carry out: " + describe(op));
            }
        }
        settle();
        auto problems = check();
        // By hand: the client's log of a sequence that fails.
        if (const char* log = std::getenv("ORVACLOUD_RANDOM_LOG");
            log && *log && !problems.empty()) {
            for (const auto& line : log_lines()) std::cerr << line << "\n";
        }
        return problems;
    }

private:
    // ---- the starting tree ----
    void set_up_tree() {
        Json items = Json::array();
        const auto file = [&](const std::string& path, const std::string& content) {
            items.push_back({{"path", path}, {"type", "file"}, {"content", content}});
        };
        file("L/A/a1.txt", "alpha one");
        file("L/A/a2.txt", "alpha two");
        file("L/B/b1.txt", "bravo one");
        file("L/B/C/c1.txt", "charlie one");
        for (const auto& s : kShared) file(s, "shared " + s);
        file("R/r1.txt", "romeo one");
        file("R/X/x1.txt", "x-ray one");
        file("R/X/Y/y1.txt", "yankee one");
        items.push_back({{"path", "W/Plans"}, {"type", "folder"}});
        const std::vector<std::pair<std::string, std::string>> crossing = {
            {"X/F0/xa.txt", "x-ray a"},
            {"X/F0/xb.txt", "x-ray b"},
            {"X/F1/xc.txt", "x-ray c"},
            {"X/F1/Sub/xd.txt", "x-ray d"},
            {"X/F2/xe.txt", "x-ray e"}};
        for (const auto& [path, content] : crossing) file(path, content);
        items.push_back({{"path", "X/Out"}, {"type", "folder"}});
        synced(items);
        for (const char* folder : {"X", "X/F0", "X/F1", "X/F1/Sub", "X/F2", "X/Out"}) {
            crossing_[folder] = std::nullopt;
            folder_at_[key_of(folder)] = folder;
        }
        for (const auto& [path, content] : crossing) crossing_[path] = content;
        for (const char* folder : {"L", "L/A", "L/B", "L/B/C"}) model_[folder] = std::nullopt;
        model_["L/A/a1.txt"] = "alpha one";
        model_["L/A/a2.txt"] = "alpha two";
        model_["L/B/b1.txt"] = "bravo one";
        model_["L/B/C/c1.txt"] = "charlie one";
        for (const auto& s : kShared) shared_[s].last = "shared " + s;
        remote_ = without_linked(service_part("R"));
        first_cursor_ = cursor();
    }

    // ---- making operations ----
    std::string fresh(std::mt19937& rng, int step) {
        // Unique bytes, now and then none at all.
        std::uniform_int_distribution<int> size(0, 12);
        const int n = size(rng);
        if (n == 0) return "";
        return repeat("step " + std::to_string(step) + " of this sequence\n", n * n);
    }

    template <class C>
    static const typename C::value_type& pick(std::mt19937& rng, const C& from) {
        std::uniform_int_distribution<std::size_t> at(0, from.size() - 1);
        auto it = from.begin();
        std::advance(it, at(rng));
        return *it;
    }

    std::vector<std::string> model_items(bool folders, bool with_root) const {
        std::vector<std::string> out;
        for (const auto& [path, content] : model_) {
            if (!with_root && path == "L") continue;
            if (content.has_value() != folders) out.push_back(path);
        }
        return out;
    }

    std::optional<Op> make(std::mt19937& rng, int step) {
        ++names_;
        const std::string n = std::to_string(names_);
        std::discrete_distribution<int> area =
            faults_on_ ? std::discrete_distribution<int>(
                             {36, 16, 8, 16, 30, crossing_on_ ? 14.0 : 0.0, 10})
            : crossing_on_ ? std::discrete_distribution<int>({36, 16, 8, 16, 30, 14})
                           : std::discrete_distribution<int>({36, 16, 8, 16, 30});
        switch (area(rng)) {
            case 6: {  // the service, on the next call of one of its routes
                const auto& [route, reads] = pick(rng, kFaultRoutes);
                std::vector<std::string> says;
                for (const auto& f : fault_forms())
                    if (reads || !f.reads_only) says.push_back(f.says);
                return Op{Kind::fault, route, pick(rng, says), ""};
            }
            case 0: {  // the user in L/
                const auto files = model_items(false, false);
                const auto folders = model_items(true, true);
                const auto inner = model_items(true, false);
                std::discrete_distribution<int> what =
                    links_on_
                        ? std::discrete_distribution<int>(
                              {6, 4, 3, 2, 6, 3, 2, 3, 2, 1, 2, 1, 1, 1})
                        : std::discrete_distribution<int>({6, 4, 3, 2, 6, 3, 2, 3, 2, 1, 2, 1});
                switch (what(rng)) {
                    case 0:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::edit, pick(rng, files), "", fresh(rng, step)};
                    case 1:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::save, pick(rng, files), "", fresh(rng, step)};
                    case 2:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::append, pick(rng, files), "",
                                  "appended at step " + std::to_string(step) + "\n"};
                    case 3:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::truncate, pick(rng, files), "", ""};
                    case 4:
                        return Op{Kind::create, pick(rng, folders) + "/f" + n + ".txt", "",
                                  fresh(rng, step)};
                    case 5:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::remove, pick(rng, files), "", ""};
                    case 6: {
                        if (files.empty()) return std::nullopt;
                        const auto& f = pick(rng, files);
                        return Op{Kind::rename, f, parent_of(f) + "/g" + n + ".txt", ""};
                    }
                    case 7: {
                        if (files.empty()) return std::nullopt;
                        const auto& f = pick(rng, files);
                        return Op{Kind::move, f, pick(rng, folders) + "/" + name_of(f), ""};
                    }
                    case 8: {
                        const auto& f = pick(rng, folders);
                        return Op{Kind::mkdir, f + "/D" + n, "", ""};
                    }
                    case 9:
                        if (inner.empty()) return std::nullopt;
                        return Op{Kind::rmdir, pick(rng, inner), "", ""};
                    case 10: {
                        if (inner.empty()) return std::nullopt;
                        const auto& f = pick(rng, inner);
                        return Op{Kind::rename_dir, f, parent_of(f) + "/E" + n, ""};
                    }
                    case 11: {
                        if (inner.empty()) return std::nullopt;
                        const auto& f = pick(rng, inner);
                        const auto& to = pick(rng, folders);
                        return Op{Kind::move_dir, f, to + "/" + name_of(f), ""};
                    }
                    default: {
                        // Here, or in the other device's folder, where its
                        // changes come down.
                        std::bernoulli_distribution dir(0.5);
                        const bool folder = dir(rng);
                        std::vector<std::string> from = folder ? inner : files;
                        std::bernoulli_distribution there(0.5);
                        if (there(rng)) {
                            from.clear();
                            for (const auto& [path, content] : remote_)
                                if (content.has_value() != folder && path != "R")
                                    from.push_back(path);
                        }
                        if (from.empty()) return std::nullopt;
                        return Op{folder ? Kind::link_dir : Kind::link_file, pick(rng, from), "",
                                  ""};
                    }
                }
            }
            case 1: {  // S/ on either side
                const auto& f = pick(rng, kShared);
                std::bernoulli_distribution local(0.6);
                if (local(rng)) {
                    const std::vector<std::string> ways = {"edits", "saves", "appends to",
                                                           "empties"};
                    const auto& way = pick(rng, ways);
                    std::string bytes = way == "empties" ? "" : fresh(rng, step);
                    if (way == "appends to") bytes = "appended at step " + std::to_string(step);
                    return Op{Kind::shared_local, f, way, bytes};
                }
                return Op{Kind::shared_remote, f, "", fresh(rng, step)};
            }
            case 2: {  // a writer in W/
                const std::vector<std::string> folders = {"Dir\\x", "Dir\\y"};
                return Op{Kind::writer, "W/Plans/" + pick(rng, folders) + "/k" + n + ".txt", "",
                          fresh(rng, step) + "written by the writer, " + n};
            }
            case 3: {  // the other device in R/
                std::vector<std::string> files, folders = {"R"}, inner;
                for (const auto& [path, content] : remote_) {
                    (content ? files : folders).push_back(path);
                    if (!content && path != "R") inner.push_back(path);
                }
                std::discrete_distribution<int> what({4, 4, 2, 2, 2, 2, 2, 1});
                // Long names: 128 two-byte characters (256 bytes), or 86
                // three-byte ones.
                std::bernoulli_distribution cjk(0.5);
                const std::string long_name =
                    cjk(rng) ? repeat("\xE5\x90\x8D", 86) + n : repeat("\xC3\xA9", 128) + n;
                switch (what(rng)) {
                    case 0:
                        return Op{Kind::remote_add, pick(rng, folders) + "/r" + n + ".txt", "",
                                  fresh(rng, step)};
                    case 1:
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::remote_modify, pick(rng, files), "", fresh(rng, step)};
                    case 2: {
                        if (inner.empty() && files.empty()) return std::nullopt;
                        std::bernoulli_distribution folder(0.4);
                        const bool f = !inner.empty() && (files.empty() || folder(rng));
                        return Op{Kind::remote_rename, pick(rng, f ? inner : files), "q" + n, ""};
                    }
                    case 3: {
                        if (files.empty()) return std::nullopt;
                        return Op{Kind::remote_move, pick(rng, files), pick(rng, folders), ""};
                    }
                    case 4: {
                        if (inner.empty() && files.empty()) return std::nullopt;
                        std::bernoulli_distribution folder(0.3);
                        const bool f = !inner.empty() && (files.empty() || folder(rng));
                        return Op{Kind::remote_delete, pick(rng, f ? inner : files), "", ""};
                    }
                    case 5:
                        return Op{Kind::remote_mkdir, pick(rng, folders) + "/M" + n, "", ""};
                    case 6: {
                        if (inner.empty() && files.empty()) return std::nullopt;
                        std::bernoulli_distribution folder(0.3);
                        const bool f = !inner.empty() && (files.empty() || folder(rng));
                        return Op{Kind::remote_long_name, pick(rng, f ? inner : files), long_name,
                                  ""};
                    }
                    default:
                        return Op{Kind::remote_long_folder, "R/" + long_name,
                                  "Sub/child" + n + ".txt", "inside a long-named folder, " + n};
                }
            }
            case 5: {  // both sides in X/
                std::bernoulli_distribution user(0.45);
                if (user(rng)) {
                    // A file as the disk has it (its service version may
                    // be newer, or moved or renamed there).
                    std::bernoulli_distribution file(0.3);
                    if (file(rng)) {
                        std::vector<std::string> here;
                        std::error_code ec;
                        for (auto it = fs::recursive_directory_iterator(at("X"), ec);
                             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                            if (it->is_regular_file(ec) && !it->is_symlink(ec))
                                here.push_back("X/" +
                                               fs::relative(it->path(), at("X")).generic_string());
                        }
                        if (here.empty()) return std::nullopt;
                        std::sort(here.begin(), here.end());
                        const auto& f = pick(rng, here);
                        std::bernoulli_distribution moves(0.4);
                        if (!moves(rng)) return Op{Kind::cross_rm, f, "", ""};
                        // Under a new name, in its folder or another one
                        // the disk has.
                        std::vector<std::string> folders;
                        for (const auto& [path, content] : crossing_)
                            if (!content && fs::is_directory(fs::symlink_status(at(path), ec)))
                                folders.push_back(path);
                        std::bernoulli_distribution stays(0.5);
                        const std::string to =
                            (folders.empty() || stays(rng) ? parent_of(f) : pick(rng, folders)) +
                            "/h" + n + ".txt";
                        return Op{Kind::cross_move_here, f, to, ""};
                    }
                    std::vector<std::string> folders;
                    for (const auto& [path, content] : crossing_)
                        if (!content && path != "X" && path != "X/Out") folders.push_back(path);
                    if (folders.empty()) return std::nullopt;
                    const auto& f = pick(rng, folders);
                    std::bernoulli_distribution removes(0.5);
                    if (removes(rng)) return Op{Kind::cross_rmdir, f, "", ""};
                    return Op{Kind::cross_rename_dir, f, parent_of(f) + "/G" + n, ""};
                }
                std::vector<std::string> files, folders;
                for (const auto& [path, content] : service_part("X"))
                    (content ? files : folders).push_back(path);
                std::discrete_distribution<int> what({25, 10, 15, 50});
                const int way = files.empty() ? 0 : what(rng);
                if (way == 0)
                    return Op{Kind::cross_add, pick(rng, folders) + "/n" + n + ".txt", "",
                              fresh(rng, step) + "added there, " + n};
                if (way == 1) return Op{Kind::cross_mkdir, pick(rng, folders) + "/N" + n, "", ""};
                const auto& f = pick(rng, files);
                if (way == 2)
                    return Op{Kind::cross_edit, f, "", fresh(rng, step) + "edited there, " + n};
                std::bernoulli_distribution out(0.6);
                if (parent_of(f) != "X/Out" && out(rng)) return Op{Kind::cross_move_out, f, "", ""};
                return Op{Kind::cross_rename, f, "x" + n + ".txt", ""};
            }
            default: {  // the client
                std::discrete_distribution<int> what({3, 3, 3, 2, 2});
                static constexpr Kind kinds[] = {Kind::watch, Kind::process, Kind::upload,
                                                 Kind::delta, Kind::download};
                return Op{kinds[what(rng)], "", "", ""};
            }
        }
    }

    // ---- carrying operations out ----
    bool in_model(const std::string& p, bool folder) const {
        const auto it = model_.find(p);
        return it != model_.end() && it->second.has_value() != folder;
    }

    // Moves the model's item `from` (and what lies under it) to `to`.
    void move_in_model(const std::string& from, const std::string& to) {
        Tree moved;
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == from || under(it->first, from)) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        model_.insert(moved.begin(), moved.end());
        std::map<std::string, fs::path> links;
        for (auto it = links_.begin(); it != links_.end();) {
            if (under(it->first, from)) {
                links[to + it->first.substr(from.size())] = it->second;
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
        links_.insert(links.begin(), links.end());
    }

    // ---- links to what lies outside the sync folder ----
    // Puts a link at `rel` (a file or a folder of the model) to a new item
    // outside the sync folder: a file of bytes no one syncs, or a folder
    // holding the same names as the one it replaces, each file of such
    // bytes.  A client that follows the link anywhere would read or write
    // behind it.  To the sync folder the item is gone.
    bool put_link(const std::string& rel, bool folder) {
        const bool theirs = under(rel, "R");
        if (theirs) {
            const auto it = remote_.find(rel);
            if (it == remote_.end() || it->second.has_value() == folder) return false;
        } else if (!in_model(rel, folder) || rel == "L") {
            return false;
        }
        std::error_code ec;
        const auto kind = fs::symlink_status(at(rel), ec);
        if (folder ? !fs::is_directory(kind) : !fs::is_regular_file(kind)) return false;
        // What the client placed there the watcher, which follows the disk
        // as it changes, has seen before the user replaces it.  (Replaced
        // before any look, across a kill, a folder the client made stays
        // on the service: nothing tells the client of it.)
        if (theirs) apply(Op{Kind::watch, "", "", ""});
        const fs::path target =
            sync_root().parent_path().parent_path() / "outside" / std::to_string(++links_made_);
        fs::create_directories(target.parent_path(), ec);
        if (ec) return false;
        Tree behind;
        if (folder) {
            fs::create_directory(target, ec);
            for (const auto& [inside, content] : outside_tree(at(rel))) {
                if (content) {
                    behind[inside] = "outside the sync folder, never synced: " + inside;
                    put(target / inside, *behind[inside], std::ios::trunc);
                } else {
                    behind[inside] = std::nullopt;
                    fs::create_directories(target / inside, ec);
                }
            }
        } else {
            behind[""] = "outside the sync folder, never synced: " + rel;
            put(target, *behind[""], std::ios::trunc);
        }
        keep_number(at(rel));
        if (folder) {
            fs::remove_all(at(rel), ec);
        } else {
            fs::remove(at(rel), ec);
        }
        if (ec) return false;
        if (folder) {
            fs::create_directory_symlink(target, at(rel), ec);
        } else {
            fs::create_symlink(target, at(rel), ec);
        }
        if (ec) return false;
        for (auto it = model_.begin(); it != model_.end();)
            it = it->first == rel || under(it->first, rel) ? model_.erase(it) : std::next(it);
        std::erase_if(links_, [&](const auto& l) { return under(l.first, rel); });
        links_[rel] = target;
        if (theirs) {
            linked_remote_.insert(rel);
            remote_ = without_linked(remote_);
        }
        behind_[target] = behind;
        opens_behind_.watch(target);
        return true;
    }

    // `tree` less what the user put a link in the place of in R/.
    Tree without_linked(Tree tree) const {
        std::erase_if(tree, [&](const auto& item) {
            return std::any_of(
                linked_remote_.begin(), linked_remote_.end(),
                [&](const std::string& l) { return item.first == l || under(item.first, l); });
        });
        return tree;
    }

    // Whether a link of the user's in R/ lies at `rel` or below it.
    bool holds_link(const std::string& rel) const {
        return std::any_of(linked_remote_.begin(), linked_remote_.end(),
                           [&](const std::string& l) { return l == rel || under(l, rel); });
    }

    // What lies at `target`, outside the sync folder, without following a
    // link.
    static Tree outside_tree(const fs::path& target) {
        Tree out;
        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        if (fs::is_regular_file(status)) {
            out[""] = slurp(target);
        } else if (fs::is_directory(status)) {
            for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end;
                 it.increment(ec)) {
                const std::string rel = it->path().lexically_relative(target).string();
                const auto kind = it->symlink_status(ec);
                out[rel] = fs::is_directory(kind)      ? std::nullopt
                           : fs::is_regular_file(kind) ? slurp(it->path())
                                                       : std::optional<std::string>("(other)");
            }
        } else {
            out["(gone)"] = std::nullopt;
        }
        return out;
    }

    // What the user deletes or saves over keeps its number (a link to a
    // file, a folder moved out of the sync folder) in a folder of the
    // test's own until the session ends.  Otherwise the file system may
    // give that number to the next new item, and the watcher, which pairs
    // a deleted item with a new one by their number, would see a move:
    // how a file system hands numbers out would then decide what a seed
    // does, and the same seed would not run alike twice.
    void keep_number(const fs::path& item) {
        const fs::path kept = sync_root().parent_path().parent_path() / "numbers-kept";
        std::error_code ec;
        fs::create_directories(kept, ec);
        const fs::path to = kept / std::to_string(++kept_numbers_);
        if (fs::is_directory(fs::symlink_status(item, ec))) {
            fs::rename(item, to, ec);
        } else {
            fs::create_hard_link(item, to, ec);
        }
    }
    int kept_numbers_ = 0;

    // Carries `op` out; false when it does not apply (an item it names is
    // gone, a name it makes is taken), and then nothing was done.
    bool apply(const Op& op) {
        std::error_code ec;
        const fs::path a = at(op.a), b = op.b.empty() ? fs::path() : at(op.b);
        switch (op.kind) {
            case Kind::edit:
            case Kind::save:
            case Kind::append:
            case Kind::truncate: {
                if (!in_model(op.a, false) || !slurp(a)) return false;
                if (op.kind == Kind::save) {
                    const fs::path temp = a.parent_path() / ("." + a.filename().string() + ".swp");
                    if (!put(temp, op.content, std::ios::trunc)) return false;
                    keep_number(a);
                    fs::rename(temp, a, ec);
                    if (ec) return false;
                } else if (!put(a, op.content,
                                op.kind == Kind::append ? std::ios::app : std::ios::trunc)) {
                    return false;
                }
                model_[op.a] = slurp(a);
                return true;
            }
            case Kind::create:
                if (!in_model(parent_of(op.a), true) || model_.count(op.a) || fs::exists(a, ec))
                    return false;
                if (!put(a, op.content, std::ios::trunc)) return false;
                model_[op.a] = op.content;
                return true;
            case Kind::remove:
                if (!in_model(op.a, false)) return false;
                keep_number(a);
                if (!fs::remove(a, ec)) return false;
                model_.erase(op.a);
                return true;
            case Kind::rename:
            case Kind::move:
            case Kind::rename_dir:
            case Kind::move_dir: {
                const bool folder = op.kind == Kind::rename_dir || op.kind == Kind::move_dir;
                if (!in_model(op.a, folder) || !in_model(parent_of(op.b), true) ||
                    model_.count(op.b) || op.b == op.a || under(op.b, op.a) || fs::exists(b, ec))
                    return false;
                fs::rename(a, b, ec);
                if (ec) return false;
                move_in_model(op.a, op.b);
                return true;
            }
            case Kind::mkdir:
                if (!in_model(parent_of(op.a), true) || model_.count(op.a) || fs::exists(a, ec))
                    return false;
                if (!fs::create_directory(a, ec)) return false;
                model_[op.a] = std::nullopt;
                return true;
            case Kind::rmdir:
                if (!in_model(op.a, true) || op.a == "L") return false;
                keep_number(a);
                fs::remove_all(a, ec);
                if (ec) return false;
                for (auto it = model_.begin(); it != model_.end();)
                    it = it->first == op.a || under(it->first, op.a) ? model_.erase(it)
                                                                     : std::next(it);
                std::erase_if(links_, [&](const auto& l) { return under(l.first, op.a); });
                return true;
            case Kind::link_file:
                return put_link(op.a, false);
            case Kind::link_dir:
                return put_link(op.a, true);
            case Kind::writer:
                fs::create_directories(a.parent_path(), ec);
                if (ec || fs::exists(a, ec) || !put(a, op.content, std::ios::trunc)) return false;
                written_.insert(op.content);
                return true;
            case Kind::shared_local:
                return shared_local(op);
            case Kind::shared_remote:
                return shared_remote(op);
            case Kind::cross_rm:
            case Kind::cross_move_here:
            case Kind::cross_rmdir:
            case Kind::cross_rename_dir:
            case Kind::cross_move_out:
            case Kind::cross_rename:
            case Kind::cross_add:
            case Kind::cross_mkdir:
            case Kind::cross_edit:
                return cross(op);
            case Kind::remote_add:
            case Kind::remote_mkdir:
            case Kind::remote_modify:
            case Kind::remote_rename:
            case Kind::remote_long_name:
            case Kind::remote_move:
            case Kind::remote_delete:
            case Kind::remote_long_folder:
                return remote(op);
            case Kind::watch:
                local_store::cache_object_metadata();
                watcher::start_orvacloud_watcher(user_);
                watcher::stop_orvacloud_watcher();
                return true;
            case Kind::process:
                ends("the change processor", [&] {
                    change_event_handler::process_nms_events(user_, "Test",
                                                             sync_engine::state().mutex);
                });
                return true;
            case Kind::upload:
                ends(
                    "the upload worker",
                    [&] {
                        upload_event_worker::process_upload_events(user_,
                                                                   sync_engine::state().mutex);
                    },
                    true);
                return true;
            case Kind::delta:
                ++placing_steps_;
                // As each scheduled tick does: the run, then the held-back
                // downloads made pending again and the parked changes handed
                // back to the change queue.
                ends("the delta run", [&] {
                    run_delta();
                    local_store::reset_download_priority();
                    local_store::replay_nms_ignored_events("upload");
                });
                return true;
            case Kind::download:
                ends("the download worker",
                     [&] { sync_engine::download_objects(user_, false, false); });
                return true;
            case Kind::fault: {
                const auto form = std::find_if(fault_forms().begin(), fault_forms().end(),
                                               [&](const FaultForm& f) { return f.says == op.b; });
                if (form == fault_forms().end()) return false;
                // After what is still scripted for the route.
                const auto answer = double_->control("POST", "/__control/script",
                                                     Json{{"route", op.a},
                                                          {"answers", Json::array({form->answer})},
                                                          {"replace", false}}
                                                         .dump());
                if (answer.first != 204) return false;
                faulted_.insert(op.a);
                return true;
            }
        }
        return false;
    }

    bool shared_local(const Op& op) {
        Shared& s = shared_[op.a];
        if (s.conflict) return false;
        const auto now = slurp(at(op.a));
        if (!now) return false;
        // Written over what the other device wrote last, or over an older
        // version while that one waits to come down.
        // (The same bytes written here before any delta run could list
        // them are the user's own.)
        // Where the user wrote those very bytes here too (before the other
        // device or after it), or the file held them already when the other
        // device wrote them (it went back to what both sides had), whether
        // the client placed them first, or found both sides agreeing, is
        // unknown: this write may be taken as made over them or as a change
        // meeting them.
        const bool wrote_them_too = s.local_pending && s.local_last == *now;
        if (s.remote_pending && s.remote_last == *now) {
            if (wrote_them_too || placing_steps_ <= s.remote_step) s.met = *now;
            s.remote_pending = false;
            s.remote_versions.clear();
        }
        const bool appends = op.b == "appends to";
        const std::string bytes = appends ? *now + op.content : op.content;
        if (op.b == "saves") {
            const fs::path temp = at(op.a + ".tmp~");
            std::error_code ec;
            if (!put(temp, bytes, std::ios::trunc)) return false;
            keep_number(at(op.a));
            fs::rename(temp, at(op.a), ec);
            if (ec) return false;
        } else if (!put(at(op.a), op.content, appends ? std::ios::app : std::ios::trunc)) {
            return false;
        }
        // Bytes the file already held (emptying an empty file) change
        // nothing.
        if (bytes == *now) return true;
        if (s.met) s.either = std::pair(bytes, *s.met);
        if (s.remote_pending && *s.remote_last != bytes && s.remote_versions.count(bytes))
            s.either = std::pair(bytes, *s.remote_last);
        // A write made while that meeting waits for the next run is what the
        // run meets: its copy may hold any of them.
        if (s.either) s.either_sides.insert({s.either->first, s.either->second, bytes});
        if (s.remote_pending && *s.remote_last != bytes && s.remote_versions.count(bytes))
            return true;
        // Both sides writing the same bytes is no conflict: nothing differs
        // to keep.
        if (s.remote_pending && *s.remote_last != bytes) {
            s.conflict = std::pair(bytes, *s.remote_last);
            s.either_before = s.either;
            s.either_sides_before = s.either_sides;
        }
        s.local_last = bytes;
        s.local_pending = true;
        s.local_versions.insert(bytes);
        s.last = bytes;
        return true;
    }

    bool shared_remote(const Op& op) {
        Shared& s = shared_[op.a];
        if (s.conflict) return false;
        if (!double_->object_at(user_, op.a).is_object()) return false;
        const auto met = s.met;
        s.met.reset();
        const std::string there = double_->content(user_, op.a);
        bool wrote_theirs = false;
        if (s.local_pending && s.local_last == there) {
            // The user wrote the very bytes the other device had written
            // there, not yet listed here (or listed, and met here before
            // they came down): until a run places them, the client may
            // take them for a change of the user's and meet these new
            // bytes as a conflict, or for no change.
            const bool theirs_too = (s.remote_pending && s.remote_last == there) || met == there;
            wrote_theirs = theirs_too;
            if (theirs_too && op.content != there) {
                s.either = std::pair(there, op.content);
                s.either_sides.insert({there, op.content});
            }
            s.local_pending = false;
            s.local_versions.clear();
        }
        double_->change(user_, {{"op", "modify"}, {"path", op.a}, {"content", op.content}});
        if (op.content == there) {
            // The same bytes again leave the meeting as it was: the client
            // has not placed them yet, so a later write here may still meet
            // them, the user's own copy of them taken for a change.
            if (wrote_theirs || met == there) s.met = there;
            return true;
        }
        if (s.local_pending && *s.local_last != op.content && s.local_versions.count(op.content)) {
            s.either = std::pair(*s.local_last, op.content);
            s.either_sides.insert({s.either->first, s.either->second});
            return true;
        }
        if (s.local_pending && *s.local_last != op.content) {
            s.conflict = std::pair(*s.local_last, op.content);
            s.either_before = s.either;
            s.either_sides_before = s.either_sides;
        }
        s.remote_last = op.content;
        s.remote_pending = true;
        s.remote_versions.insert(op.content);
        s.remote_step = placing_steps_;
        s.last = op.content;
        return true;
    }

    // X/: the model holds where each file ends.  The user acts on what is
    // on disk; the other device on what the service holds, which may be a
    // file the user has already deleted here with its folder.
    bool cross(const Op& op) {
        std::error_code ec;
        const auto is_folder_here = [&](const std::string& rel) {
            return fs::is_directory(fs::symlink_status(at(rel), ec));
        };
        switch (op.kind) {
            case Kind::cross_rm: {
                // The user's deletion takes the file wherever the service
                // has it now, and whatever the other device did to it meanwhile:
                // its bytes here lead to its newest bytes there.
                if (!fs::is_regular_file(fs::symlink_status(at(op.a), ec))) return false;
                std::string bytes = read_file(at(op.a));
                keep_number(at(op.a));
                fs::remove(at(op.a), ec);
                if (ec) return false;
                const std::string here = bytes;
                for (auto next = edited_to_.find(bytes); next != edited_to_.end();
                     next = edited_to_.find(bytes))
                    bytes = next->second;
                deleted_here_.insert(bytes);
                deleted_at_[bytes] = op.a;
                // A newer version there than the one deleted here: the
                // deletion may take it, or the newer version come back.
                // The bytes here are deleted too: where the service holds
                // them, it holds the user's file gone up as one of its own
                // (moved here before the other device's edit went to its
                // old place), which the deletion takes wherever the other
                // device moves it.
                if (bytes != here) {
                    may_survive_.insert(bytes);
                    deleted_here_.insert(here);
                }
                // The file deleted is gone too where the model still holds
                // it with the bytes it had here: the user's file, moved here
                // before the other device's edit went to its old place, went
                // up as a file of its own.
                std::erase_if(crossing_,
                              [&](const auto& e) { return e.second == bytes || e.second == here; });
                return true;
            }
            case Kind::cross_move_here: {
                // Only a file that the service holds at this place with
                // these bytes: where the other device edited or moved it
                // first, which side wins is open.
                if (!fs::is_regular_file(fs::symlink_status(at(op.a), ec)) ||
                    !is_folder_here(parent_of(op.b)) ||
                    fs::exists(fs::symlink_status(at(op.b), ec)) || crossing_.count(op.b))
                    return false;
                const std::string bytes = read_file(at(op.a));
                const auto held = crossing_.find(op.a);
                if (held == crossing_.end() || held->second != bytes) return false;
                fs::rename(at(op.a), at(op.b), ec);
                if (ec) return false;
                crossing_.erase(held);
                crossing_[op.b] = bytes;
                moved_here_.insert(bytes);
                moved_to_[bytes] = op.b;
                moved_from_[bytes] = op.a;
                return true;
            }
            case Kind::cross_rmdir:
                if (!crossing_.count(op.a) || crossing_.at(op.a) || op.a == "X/Out" ||
                    !is_folder_here(op.a))
                    return false;
                keep_number(at(op.a));
                fs::remove_all(at(op.a), ec);
                if (ec) return false;
                std::erase_if(crossing_, [&](const auto& e) {
                    return e.first == op.a || under(e.first, op.a);
                });
                // A file deleted in it before: the watcher may report the
                // folder alone, and a file the other device moves out of it
                // lives on as any other would.
                for (const auto& [bytes, path] : deleted_at_) {
                    if (under(path, op.a)) may_survive_.insert(bytes);
                }
                // A file the user moved into it: where the other device moved
                // it too, the user's move may have won, and it went with
                // the folder.
                for (const auto& [bytes, path] : moved_to_) {
                    if (under(path, op.a)) may_go_.insert(bytes);
                }
                // A file the user moved out of it before the watcher's look:
                // the watcher reports it as new (its old place went with the
                // folder), and where the other device moved it out too, the
                // service keeps that one as well (even where the user then
                // deleted the moved one).
                for (const auto& [bytes, path] : moved_from_) {
                    if (!under(path, op.a)) continue;
                    may_twice_.insert(bytes);
                    may_survive_.insert(bytes);
                }
                std::erase_if(folder_at_, [&](const auto& e) {
                    return e.second == op.a || under(e.second, op.a);
                });
                return true;
            case Kind::cross_rename_dir: {
                if (!crossing_.count(op.a) || crossing_.at(op.a) || op.a == "X/Out" ||
                    crossing_.count(op.b) || !is_folder_here(op.a) || fs::exists(at(op.b), ec))
                    return false;
                fs::rename(at(op.a), at(op.b), ec);
                if (ec) return false;
                Tree moved;
                for (auto it = crossing_.begin(); it != crossing_.end();) {
                    if (it->first == op.a || under(it->first, op.a)) {
                        moved[op.b + it->first.substr(op.a.size())] = it->second;
                        it = crossing_.erase(it);
                    } else {
                        ++it;
                    }
                }
                crossing_.insert(moved.begin(), moved.end());
                for (auto& entry : folder_at_) {
                    if (entry.second == op.a || under(entry.second, op.a))
                        entry.second = op.b + entry.second.substr(op.a.size());
                }
                // A file deleted in it is one deleted in the folder under
                // its new name (which the user may delete next).
                for (auto* places : {&deleted_at_, &moved_to_, &moved_from_}) {
                    for (auto& entry : *places) {
                        if (under(entry.second, op.a))
                            entry.second = op.b + entry.second.substr(op.a.size());
                    }
                }
                return true;
            }
            case Kind::cross_add:
            case Kind::cross_mkdir: {
                // Into the folder wherever the user has it now; nowhere when
                // the user deleted it (the item goes with it).
                const Json folder = double_->object_at(user_, parent_of(op.a));
                if (!folder.is_object() || folder.value("status", "") != "A" ||
                    folder.value("objectType", "") != "FR" ||
                    double_->object_at(user_, op.a).is_object())
                    return false;
                const bool file = op.kind == Kind::cross_add;
                try {
                    double_->change(user_,
                                    file ? Json{{"op", "add"},
                                                {"path", op.a},
                                                {"type", "file"},
                                                {"content", op.content}}
                                         : Json{{"op", "add"}, {"path", op.a}, {"type", "folder"}});
                } catch (const std::exception&) {
                    return false;
                }
                // Known by its key, or, where the user's folder went up as a
                // new one (made and renamed before the watcher saw it), by
                // its place.
                auto here = folder_at_.find(folder.value("objectKey", ""));
                if (here == folder_at_.end()) {
                    const std::string place = parent_of(op.a);
                    here = std::find_if(folder_at_.begin(), folder_at_.end(),
                                        [&](const auto& e) { return e.second == place; });
                    if (here == folder_at_.end() && crossing_.count(place) && !crossing_.at(place))
                        here = folder_at_.emplace(folder.value("objectKey", ""), place).first;
                }
                if (here == folder_at_.end()) return true;
                const std::string now = here->second + "/" + name_of(op.a);
                if (file) {
                    crossing_[now] = op.content;
                } else {
                    crossing_[now] = std::nullopt;
                    folder_at_[key_of(op.a)] = now;
                }
                return true;
            }
            case Kind::cross_edit: {
                const Json o = double_->object_at(user_, op.a);
                if (!o.is_object() || o.value("status", "") != "A" ||
                    o.value("objectType", "") != "FE")
                    return false;
                const std::string bytes = double_->content(user_, op.a);
                try {
                    double_->change(user_,
                                    {{"op", "modify"}, {"path", op.a}, {"content", op.content}});
                } catch (const std::exception&) {
                    return false;
                }
                // Moved by the user before that move went up: the new
                // version may come down to the old place while the user's
                // file goes up from the new one as a file of its own; or,
                // the move seen as a removal and a new file, the removal may
                // take the new version, as a deletion here would.
                if (moved_here_.count(bytes) &&
                    (!crossing_.count(op.a) || anywhere_.count(bytes))) {
                    anywhere_.insert(op.content);
                    may_go_.insert(op.content);
                    may_survive_.insert(bytes);
                }
                // Where the user's folder holds it, it holds the new bytes;
                // in a folder the user deleted, it goes with the folder.
                for (auto& entry : crossing_) {
                    if (entry.second == bytes) entry.second = op.content;
                }
                edited_to_[bytes] = op.content;
                if (moved_here_.count(bytes)) moved_here_.insert(op.content);
                if (const auto m = moved_to_.find(bytes); m != moved_to_.end())
                    moved_to_[op.content] = std::string(m->second);
                if (may_go_.count(bytes)) may_go_.insert(op.content);
                if (may_twice_.count(bytes)) may_twice_.insert(op.content);
                if (anywhere_.count(bytes)) anywhere_.insert(op.content);
                if (deleted_here_.count(bytes)) {
                    deleted_here_.insert(op.content);
                    may_survive_.insert(op.content);
                }
                // An edit of a copy that may live on lives on with it.
                if (may_survive_.count(bytes)) may_survive_.insert(op.content);
                return true;
            }
            default: {
                const Json o = double_->object_at(user_, op.a);
                if (!o.is_object() || o.value("status", "") != "A" ||
                    o.value("objectType", "") != "FE")
                    return false;
                const std::string bytes = double_->content(user_, op.a);
                const bool out = op.kind == Kind::cross_move_out;
                if (out && parent_of(op.a) == "X/Out") return false;
                // Moved by the user too, before that move went up: it ends at
                // one of the two places.
                if (moved_here_.count(bytes) && !crossing_.count(op.a)) anywhere_.insert(bytes);
                const std::string to =
                    (out ? "X/Out" : parent_of(op.a)) + "/" + (out ? name_of(op.a) : op.b);
                if (double_->object_at(user_, to).is_object()) return false;
                try {
                    double_->change(user_,
                                    out ? Json{{"op", "move"}, {"path", op.a}, {"to", "X/Out"}}
                                        : Json{{"op", "rename"}, {"path", op.a}, {"name", op.b}});
                } catch (const std::exception&) {
                    return false;
                }
                // Where the user's folder holds it, it is renamed there; out
                // of X/Out it lives on whatever the user did to its folder.
                const auto held = std::find_if(crossing_.begin(), crossing_.end(),
                                               [&](const auto& e) { return e.second == bytes; });
                if (out) {
                    if (held != crossing_.end()) crossing_.erase(held);
                    if (!deleted_here_.count(bytes)) crossing_[to] = bytes;
                } else if (held != crossing_.end()) {
                    const std::string now = parent_of(held->first) + "/" + op.b;
                    crossing_.erase(held);
                    crossing_[now] = bytes;
                }
                return true;
            }
        }
    }

    bool remote(const Op& op) {
        const bool needs_item = op.kind != Kind::remote_add && op.kind != Kind::remote_mkdir &&
                                op.kind != Kind::remote_long_folder;
        if (needs_item && !remote_.count(op.a)) return false;
        // What the user put a link in the place of is gone to the other
        // device too, and so is the folder above it.
        if (needs_item && op.kind != Kind::remote_modify && holds_link(op.a)) return false;
        Json request;
        switch (op.kind) {
            case Kind::remote_add:
            case Kind::remote_mkdir:
                if (remote_.count(op.a) || !remote_.count(parent_of(op.a))) return false;
                request = {{"op", "add"}, {"path", op.a}};
                if (op.kind == Kind::remote_add) {
                    request["type"] = "file";
                    request["content"] = op.content;
                } else {
                    request["type"] = "folder";
                }
                break;
            case Kind::remote_modify:
                if (!remote_.at(op.a)) return false;
                request = {{"op", "modify"}, {"path", op.a}, {"content", op.content}};
                break;
            case Kind::remote_rename:
            case Kind::remote_long_name: {
                std::string name = op.b;
                if (remote_.at(op.a) && op.kind == Kind::remote_rename) name += ".txt";
                if (remote_.count(parent_of(op.a) + "/" + name)) return false;
                request = {{"op", "rename"}, {"path", op.a}, {"name", name}};
                break;
            }
            case Kind::remote_move:
                if (!remote_.count(op.b) || remote_.at(op.b) || op.b == parent_of(op.a) ||
                    remote_.count(op.b + "/" + name_of(op.a)))
                    return false;
                request = {{"op", "move"}, {"path", op.a}, {"to", op.b}};
                break;
            case Kind::remote_delete:
                request = {{"op", "delete"}, {"path", op.a}};
                break;
            default:  // a long-named folder holding a folder and a file
                if (remote_.count(op.a)) return false;
                request = {{"op", "add"},
                           {"path", op.a + "/" + op.b},
                           {"type", "file"},
                           {"content", op.content}};
                break;
        }
        try {
            double_->change(user_, request);
        } catch (const std::exception&) {
            return false;
        }
        remote_ = without_linked(service_part("R"));
        return true;
    }

    // Runs one step of the client; a step that has not ended within ten
    // seconds (far more than any of these small trees needs) is stopped
    // and counts as a problem.  The upload worker leaves a row alone while
    // the change processor (running beside it in the client, in a later
    // step here) has a change of it queued: with such changes queued, a
    // pass that has not ended within a second is stopped, and that is no
    // problem.
    void ends(const std::string& who, const std::function<void()>& work,
              bool waits_for_processor = false) {
        std::atomic<bool> ended{false};
        std::thread pass([&] {
            try {
                work();
            } catch (const std::exception& e) {
                // Paths below the sync folder, the same in every run.
                std::string what = e.what();
                const std::string root = sync_root().string() + "/";
                for (auto at = what.find(root); at != std::string::npos; at = what.find(root))
                    what.erase(at, root.size());
                problems_.push_back(who + " threw: " + shown(what));
            }
            ended = true;
        });
        const auto start = std::chrono::steady_clock::now();
        // A pass that still takes rows off the queues is under way (the
        // upload worker waits a second on each new file gone before its
        // turn): ten seconds without a row taken off mean it is stuck.
        auto until = start + std::chrono::seconds(10);
        auto rows_left = queued_rows();
        auto next_look = start + std::chrono::milliseconds(100);
        bool yielded = false;
        while (!ended && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (const auto now = std::chrono::steady_clock::now(); now > next_look) {
                next_look = now + std::chrono::milliseconds(100);
                if (const auto left = queued_rows(); left < rows_left) {
                    rows_left = left;
                    until = now + std::chrono::seconds(10);
                }
            }
            if (waits_for_processor &&
                std::chrono::steady_clock::now() > start + std::chrono::seconds(1) &&
                rows_of("SELECT count(*) FROM nms_events") > 0) {
                yielded = true;
                break;
            }
        }
        const bool stuck = !ended && !yielded;
        if (!ended) initialize::thread_state().suspend = true;
        pass.join();
        initialize::thread_state().suspend = false;
        if (stuck) problems_.push_back(who + " did not end");
    }

    std::int64_t queued_rows() {
        return rows_of(
            "SELECT (SELECT count(*) FROM nms_events) + (SELECT count(*) FROM "
            "upload_events)");
    }

    // The client until nothing is left to do: rounds of every step, at
    // least two, until one leaves nothing queued and no item the client
    // made found gone waiting for the next run to queue its removal (at
    // most six).
    void settle() {
        // The service is well again: what it was to fail is forgotten.
        for (const auto& route : faulted_) double_->script(route, Json::array());
        faulted_.clear();
        for (int round = 0; round < 6; ++round) {
            for (Kind k : {Kind::watch, Kind::process, Kind::upload, Kind::delta, Kind::download})
                apply(Op{k, "", "", ""});
            if (round >= 1 && rows_of("SELECT count(*) FROM nms_events") == 0 &&
                rows_of("SELECT count(*) FROM upload_events") == 0 &&
                !sync_engine::removals_of_unseen_items_waiting())
                break;
        }
    }

    // ---- the trees ----
    Tree local_part(const std::string& top) {
        Tree out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(sync_root(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string rel = it->path().lexically_relative(sync_root()).string();
            if (!top.empty() && rel != top && !under(rel, top)) continue;
            if (it->is_symlink(ec)) {
                out[rel] = "(a link to " + fs::read_symlink(it->path(), ec).string() + ")";
                continue;
            }
            out[rel] = it->is_directory() ? std::nullopt : slurp(it->path());
        }
        return out;
    }

    Tree service_part(const std::string& top) {
        Tree out;
        const Json tree = double_->tree(user_);
        for (const auto& o : tree["objects"]) {
            const std::string rel = o.value("path", "");
            if (rel.empty() || (!top.empty() && rel != top && !under(rel, top))) continue;
            out[rel] = o.value("objectType", "") == "FR"
                           ? std::nullopt
                           : std::optional(double_->content(user_, rel));
        }
        return out;
    }

    static void compare(const std::string& what, const Tree& expected, const Tree& actual,
                        std::vector<std::string>& out) {
        for (const auto& [path, content] : expected) {
            const auto it = actual.find(path);
            if (it == actual.end()) {
                out.push_back(what + ": missing " + shown(path));
            } else if (it->second.has_value() != content.has_value()) {
                out.push_back(what + ": file and folder differ at " + shown(path));
            } else if (content && *it->second != *content) {
                out.push_back(what + ": " + shown(path) + " holds " +
                              shown(it->second->substr(0, 40)) + " (" +
                              std::to_string(it->second->size()) + " bytes) for " +
                              shown(content->substr(0, 40)) + " (" +
                              std::to_string(content->size()) + " bytes)");
            }
        }
        for (const auto& [path, content] : actual) {
            if (!expected.count(path))
                out.push_back(what + ": more " + (content ? "file " : "folder ") + shown(path));
        }
    }

    // ---- what must hold once the client is quiet ----
    std::vector<std::string> check() {
        std::vector<std::string> out = problems_;
        const Tree local = local_part(""), service = service_part("");
        // Both trees equal, but for what the disk refuses.
        Tree placeable;
        std::set<std::string> held;
        for (const auto& [path, content] : service) {
            if (!refused_by_disk(path)) {
                placeable[path] = content;
            } else if (!refused_by_disk(parent_of(path))) {
                held.insert(path);
            }
        }
        // The user's links stay where the user left them, as they were; one
        // in the place of a file the other device changed meanwhile may
        // have been moved aside to a conflict name, for that change to come
        // down.
        Tree here = local;
        for (const auto& item_link : links_) {
            const std::string& path = item_link.first;
            const std::string link = "(a link to " + item_link.second.string() + ")";
            const auto at_place = here.find(path);
            if (at_place == here.end() || at_place->second != link) {
                const std::string name = name_of(path);
                const std::string stem = name.substr(0, name.rfind('.'));
                const auto aside = std::find_if(here.begin(), here.end(), [&](const auto& item) {
                    return parent_of(item.first) == parent_of(path) &&
                           name_of(item.first).rfind(stem + " (conflict", 0) == 0 &&
                           item.second == link;
                });
                if (aside != here.end() && placeable.count(path)) {
                    here.erase(aside);
                    continue;
                }
            }
            placeable[path] = link;
        }
        compare("the sync folder against the service", placeable, here, out);
        // Nothing behind a link was opened (before the reads below), changed,
        // nor sent up.
        for (const auto& item : opens_behind_.opened())
            out.push_back("the client opened " + shown(item) + ", behind a link");
        for (const auto& [target, behind] : behind_) {
            if (outside_tree(target) != behind)
                out.push_back("what lies behind the link to " + shown(target.filename().string()) +
                              ", outside the sync folder, was changed");
        }
        for (const auto& [path, content] : service) {
            if (content && content->rfind("outside the sync folder", 0) == 0)
                out.push_back("what lies behind a link went up as " + shown(path));
        }
        // The user is told of each item held back.
        const auto told = bridge_->calls_of("notify");
        for (const auto& path : held) {
            const std::string quoted = "\"" + utils::printable_text(name_of(path)) + "\"";
            const bool said = std::any_of(told.begin(), told.end(), [&](const auto& c) {
                return c.args.value("message", "").find(quoted) != std::string::npos;
            });
            if (!said) out.push_back("never told that " + shown(path) + " cannot be synced");
        }
        // L/: what the user left; R/: what the other device left.
        compare("the service's L/ against the user's", model_, service_part("L"), out);
        compare("the service's R/ against the other device's", remote_,
                without_linked(service_part("R")), out);
        Tree crossing_service = service_part("X");
        Tree crossing = crossing_;
        // A file that both sides moved lives on once, wherever it ends
        // (or not at all, where the user deleted it).
        for (const auto& bytes : anywhere_) {
            const auto holds = [&](const auto& e) { return e.second && *e.second == bytes; };
            const auto expected = std::count_if(crossing.begin(), crossing.end(), holds);
            const auto there =
                std::count_if(crossing_service.begin(), crossing_service.end(), holds);
            if (there > (may_twice_.count(bytes) ? 2 : 1) ||
                (expected && !there && !may_go_.count(bytes)) ||
                (!expected && there && !may_survive_.count(bytes)))
                out.push_back("the service's X/ holds " + std::to_string(there) + " copies of " +
                              shown(bytes.substr(0, 40)) + ", moved on both sides, for " +
                              std::to_string(expected));
            std::erase_if(crossing, holds);
            std::erase_if(crossing_service, holds);
        }
        std::erase_if(crossing_service, [&](const auto& e) {
            return e.second && may_survive_.count(*e.second) && !crossing.count(e.first);
        });
        compare("the service's X/ against both sides'", crossing, crossing_service, out);
        check_shared(service, out);
        check_writer(service, out);
        for (const char* table : {"nms_events", "upload_events"}) {
            const auto n = rows_of(std::string("SELECT count(*) FROM ") + table);
            if (n != 0) out.push_back(std::to_string(n) + " rows left in " + table);
        }
        const Json tree = double_->tree(user_);
        if (cursor() != dump_compact(tree["lastSyncDate"]))
            out.push_back("the cursor " + cursor().value_or("(none)") +
                          " is not the service's last date " + dump_compact(tree["lastSyncDate"]) +
                          " (it started at " + first_cursor_.value_or("(none)") + ")");
        return out;
    }

    void check_shared(const Tree& service, std::vector<std::string>& out) {
        for (const auto& path : kShared) {
            const Shared& s = shared_.at(path);
            const std::string stem = name_of(path).substr(0, name_of(path).size() - 4);
            std::vector<std::string> copies;
            for (const auto& [p, content] : service) {
                if (parent_of(p) == "S" && p != path && content &&
                    name_of(p).rfind(stem + " (conflict", 0) == 0)
                    copies.push_back(*content);
            }
            const auto it = service.find(path);
            const std::string file = it != service.end() && it->second ? *it->second : "(none)";
            if (!s.conflict && s.either) {
                const auto& [mine, theirs] = *s.either;
                // A later write of the file keeps its bytes there; the
                // meeting may have left its copy of one side.
                const bool one_side =
                    file == s.last &&
                    (copies.empty() ||
                     (copies.size() == 1 && (copies[0] == mine || copies[0] == theirs ||
                                             s.either_sides.count(copies[0]))));
                // Or the run met the last write as a change of the user's
                // against theirs: theirs in the file, the last write in the
                // copy.
                const bool both = copies.size() == 1 && ((file == mine && copies[0] == theirs) ||
                                                         (file == theirs && copies[0] == mine) ||
                                                         (file == theirs && copies[0] == s.last));
                // Or the user wrote the file again after the run kept a copy
                // and before the download replaced it: the download keeps
                // that write too.  Theirs in the file, each copy one of the
                // writes that met it, the last among them; or, where the
                // user wrote once more over what came down, that last write
                // in the file and none in the copies.
                const auto last_copies = std::count(copies.begin(), copies.end(), s.last);
                const bool each_kept =
                    copies.size() > 1 &&
                    ((file == theirs && last_copies == 1) ||
                     (file == s.last && last_copies == 0)) &&
                    std::all_of(copies.begin(), copies.end(),
                                [&](const std::string& c) { return s.either_sides.count(c) > 0; });
                if (!one_side && !both && !each_kept)
                    out.push_back(path +
                                  " holds neither its last bytes alone nor each side's "
                                  "bytes with one conflict copy (" +
                                  std::to_string(copies.size()) + " copies)");
                continue;
            }
            if (!s.conflict) {
                if (file != s.last)
                    out.push_back(path + " holds " + shown(file.substr(0, 40)) + " (" +
                                  std::to_string(file.size()) + " bytes), not the last bytes " +
                                  shown(s.last.substr(0, 40)) + " (" +
                                  std::to_string(s.last.size()) + " bytes)");
                if (!copies.empty())
                    out.push_back(std::to_string(copies.size()) + " conflict copies of " + path +
                                  ", which only one side changed at a time");
                continue;
            }
            const std::string& mine = s.conflict->first;
            const std::string& theirs = s.conflict->second;
            // One copy is this conflict's: the side the file does not hold.
            // The others are the earlier meeting's, and the copies of each
            // write that met its download (their bytes may be this
            // conflict's too: an empty file, say).
            const std::string* other = file == mine ? &theirs : file == theirs ? &mine : nullptr;
            const auto this_copy =
                other ? std::find(copies.begin(), copies.end(), *other) : copies.end();
            bool kept = this_copy != copies.end();
            if (kept) {
                copies.erase(this_copy);
                kept = std::all_of(copies.begin(), copies.end(), [&](const std::string& c) {
                    return s.either_before &&
                           (c == s.either_before->first || c == s.either_before->second ||
                            s.either_sides_before.count(c) > 0);
                });
                copies.push_back(*other);
            }
            if (!kept)
                out.push_back(path + ", changed on both sides at once, is not the one side and " +
                              "one conflict copy of the other (" + std::to_string(copies.size()) +
                              " copies)");
        }
        for (const auto& [p, content] : service) {
            if (parent_of(p) != "S" || std::count(kShared.begin(), kShared.end(), p)) continue;
            if (name_of(p).find(" (conflict") == std::string::npos)
                out.push_back("more in S/: " + shown(p));
        }
    }

    void check_writer(const Tree& service, std::vector<std::string>& out) {
        std::multiset<std::string> found;
        for (const auto& [p, content] : service) {
            if (p != "W" && !under(p, "W")) continue;
            if (p.find('\\') != std::string::npos)
                out.push_back("a backslash name on the service: " + shown(p));
            if (!content) continue;
            if (!under(p, "W/Plans") || parent_of(p) == "W/Plans")
                out.push_back("a written file out of its folder: " + shown(p));
            found.insert(*content);
        }
        for (const auto& bytes : written_) {
            if (found.count(bytes) != 1)
                out.push_back("a written file is " + std::to_string(found.count(bytes)) +
                              " times on the service: " + shown(bytes.substr(0, 40)));
        }
        for (const auto& bytes : found) {
            if (!written_.count(bytes))
                out.push_back("a file nobody wrote in W/: " + shown(bytes.substr(0, 40)));
        }
    }

    Tree model_;     // L/ as the user left it
    Tree remote_;    // R/ as the other device left it
    Tree crossing_;  // X/ as both sides left it
    // X/'s files: each version's bytes and the bytes the other device's
    // edit gave it next; the bytes of files the user deleted here.
    std::map<std::string, std::string> edited_to_;
    std::set<std::string> deleted_here_;
    // Of those, the bytes of a version the other device wrote that the
    // user never had here: it may be gone with the deletion, or back on
    // both sides.
    std::set<std::string> may_survive_;
    std::map<std::string, std::string> deleted_at_;  // bytes: where the user deleted them
    // The bytes of files the user moved here, and of those the other
    // device moved too.
    std::set<std::string> moved_here_, anywhere_;
    // Where the user moved each of those (as the user's folders moved on),
    // and those the user then deleted a folder of.
    std::map<std::string, std::string> moved_to_;
    std::set<std::string> may_go_;
    // Where the user moved each from, and those the user then deleted that
    // folder of.
    std::map<std::string, std::string> moved_from_;
    std::set<std::string> may_twice_;
    // X/'s folders: each one's key, and where the user has it.
    std::map<std::string, std::string> folder_at_;
    std::map<std::string, Shared> shared_;  // S/
    // Delta runs so far: what the other device wrote is placed here only
    // after a delta run listed it (by its copy, or by a download after).
    int placing_steps_ = 0;
    std::set<std::string> written_;  // what the writer wrote in W/
    std::optional<std::string> first_cursor_;
    std::vector<std::string> problems_;
    int names_ = 0;
    std::map<std::string, fs::path> links_;  // the user's links in L/: their targets
    std::map<fs::path, Tree> behind_;        // what lies behind each, as it was made
    OpensBehind opens_behind_;
    std::set<std::string> linked_remote_;  // those of them in R/
    int links_made_ = 0;

public:
    // Every operation of a replayed sequence must apply.
    bool strict_ = false;
    // The user also puts links in the place of files and folders.
    bool links_on_ = false;
    // Both sides change X/.
    bool crossing_on_ = false;
    bool faults_on_ = false;
    std::set<std::string> faulted_;
};

struct Outcome {
    std::vector<Op> ops;
    std::vector<std::string> problems;
};

// What a seed's sequences may hold besides the plain mix.
struct Mix {
    bool links = false;
    bool crossing = false;
    bool faults = false;
};

Outcome run_once(std::vector<Op> ops, std::mt19937* rng, int steps, bool strict = false,
                 Mix mix = {}) {
    Session session;
    session.strict_ = strict;
    session.links_on_ = mix.links;
    session.crossing_on_ = mix.crossing;
    session.faults_on_ = mix.faults;
    session.start();
    Outcome out;
    out.problems = session.run(ops, rng, steps);
    out.ops = std::move(ops);
    session.stop();
    return out;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string listing(const std::vector<Op>& ops) {
    std::string out;
    for (std::size_t i = 0; i < ops.size(); ++i)
        out += "  " + std::to_string(i + 1) + ". " + describe(ops[i]) + "\n";
    return out;
}

std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += "  " + s + "\n";
    return out;
}

// A problem as it shows again when the sequence is run once more: digits
// (sizes, dates) left out.
std::string kind_of(const std::string& problem) {
    std::string out;
    for (char c : problem) {
        if (c < '0' || c > '9') {
            out += c;
        } else if (out.empty() || out.back() != '#') {
            out += '#';
        }
    }
    return out;
}

// Runs the seed; on failure shrinks the sequence to one that still shows
// its first problem (or, by hand, the first that holds the text of
// ORVACLOUD_RANDOM_SHRINK_ON), and fails the test with both.
void run_seed(unsigned seed, int steps, Mix mix = {}) {
    std::mt19937 rng(seed);
    const Outcome first = run_once({}, &rng, steps, false, mix);
    if (first.problems.empty()) return;
    std::string kind = kind_of(first.problems.front());
    if (const char* on = std::getenv("ORVACLOUD_RANDOM_SHRINK_ON"); on && *on) {
        for (const auto& p : first.problems) {
            if (p.find(on) != std::string::npos) {
                kind = kind_of(p);
                break;
            }
        }
    }
    const auto budget = std::chrono::seconds(env_int("ORVACLOUD_RANDOM_SHRINK_SECONDS", 40));
    std::vector<std::string> last_problems = first.problems;
    const auto shortest = shrink_failing<Op>(
        first.ops,
        [&](const std::vector<Op>& ops) {
            const Outcome o = run_once(ops, nullptr, 0);
            const bool same = std::any_of(o.problems.begin(), o.problems.end(),
                                          [&](const auto& p) { return kind_of(p) == kind; });
            if (same) last_problems = o.problems;
            return same;
        },
        std::chrono::steady_clock::now() + budget);
    ADD_FAILURE() << "seed " << seed << " (" << steps << " steps"
                  << (mix.links ? ", with links" : "") << (mix.crossing ? ", crossing" : "")
                  << (mix.faults ? ", with the service's faults" : "") << ") fails:\n"
                  << lines(first.problems) << "shortest sequence found that still fails ("
                  << shortest.size() << " of " << first.ops.size() << " operations):\n"
                  << listing(shortest) << "which ends with:\n"
                  << lines(last_problems);
}

// The seeds run with the suite: together they meet every kind of fault
// these operations have found.  Shrunk, each of them came down to:
//   2  a long-named folder with a folder inside, added on the service, makes
//      every delta run throw (the cursor never moves on);
//   3  a file saved empty never goes up; a writer's folder with a backslash
//      made again after its repair keeps its file for ever;
//   4  a folder the user deletes just before a delta run is made again;
//   5  a file edited and moved, the move sent, then a delta run: the echo of
//      the move puts the old content back and keeps the edit as a conflict
//      copy;
//   7  two edits on the service between two delta runs make a conflict copy
//      nobody caused;
//  12  a folder renamed on the service to a name the disk refuses stays here
//      under its old name, and the user is never told.
class SyncRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(SyncRandom, EveryChangeOfEitherSideSurvivesAnyOrder) { run_seed(GetParam(), 60); }

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRandom,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 18u, 22u));

// The same with the user's links to what lies outside the sync folder put
// in the place of files and folders, here and where the other device's
// changes come down.
class SyncRandomWithLinks : public ::testing::TestWithParam<unsigned> {};

TEST_P(SyncRandomWithLinks, NothingBehindALinkIsChangedOrSent) {
    run_seed(GetParam(), 120, Mix{.links = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRandomWithLinks, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// The same with both sides changing X/ at once: the user's folders deleted
// and renamed while the other device moves and renames their files.
class SyncRandomCrossing : public ::testing::TestWithParam<unsigned> {};

TEST_P(SyncRandomCrossing, FilesMovedOutOfADeletedFolderLiveOn) {
    run_seed(GetParam(), 120, Mix{.crossing = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRandomCrossing, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// The same with the service now and then failing, stalling or cutting off
// its answers: a change it did not take is sent again, in its turn, and one
// it carried out without a word is known for this client's own.
class SyncRandomWithFaults : public ::testing::TestWithParam<unsigned> {};

TEST_P(SyncRandomWithFaults, NoChangeIsLostOrTakenTwiceWhenAnAnswerFails) {
    run_seed(GetParam(), 120, Mix{.faults = true});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRandomWithFaults, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// Sequences that seeds of this test shrank to, each a fault of its own,
// kept as they are: a seed's sequence changes with the client, these do
// not.
struct Sequence {
    std::string name;
    std::vector<Op> ops;
    // The tree and the kinds of change of the run that found it.
    Mix mix{};
};

void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

const std::string kEAcute = "\xC3\xA9";
Op client(Kind k) { return Op{k, "", "", ""}; }
// The service's next answer to `route`, as `says` (see fault_forms).
Op service(const std::string& route, const std::string& says) {
    return Op{Kind::fault, route, says, ""};
}
const std::string kTrickled503 = "trickles filler, then fails with 503";
const std::string kLostAtOnce = "is carried out, its answer cut off after its first byte";
const std::string kLost40 = "is carried out, its answer cut off after 40 bytes";

// The user makes L/B/f126.txt, renames L/B (and another folder) after
// the watcher's first look, then moves the file into a new folder and back
// before the watcher looks again.  The client's passes `after_look`,
// `after_renames` and `after_mkdir` run where their names say.
std::vector<Op> new_file_moved_away_and_back(const std::vector<Op>& after_look,
                                             const std::vector<Op>& after_renames,
                                             const std::vector<Op>& after_mkdir) {
    std::vector<Op> ops = {{Kind::mkdir, "L/A/D20", "", ""},
                           {Kind::create, "L/B/f126.txt", "", repeat("f126 ", 40)},
                           {Kind::rename_dir, "L/A", "L/E169", ""},
                           client(Kind::watch)};
    ops.insert(ops.end(), after_look.begin(), after_look.end());
    ops.push_back({Kind::rename_dir, "L/B", "L/E189", ""});
    ops.push_back({Kind::rename_dir, "L/E169", "L/E201", ""});
    ops.insert(ops.end(), after_renames.begin(), after_renames.end());
    ops.push_back(client(Kind::watch));
    ops.push_back({Kind::mkdir, "L/E201/D20/D224", "", ""});
    ops.insert(ops.end(), after_mkdir.begin(), after_mkdir.end());
    ops.push_back({Kind::move, "L/E189/f126.txt", "L/E201/D20/D224/f126.txt", ""});
    ops.push_back(client(Kind::process));
    ops.push_back({Kind::move, "L/E201/D20/D224/f126.txt", "L/E189/f126.txt", ""});
    return ops;
}

// The other device makes a folder inside two long-named folders and
// deletes it before a delta run, then renames both to short names.
std::vector<Op> made_and_deleted_inside_long_named_folders() {
    const std::string c = repeat("\xE5\x90\x8D", 86) + "248";
    const std::string e = repeat(kEAcute, 128) + "202";
    return {{Kind::remote_rename, "R/X", "q103", ""},
            {Kind::remote_rename, "R/q103/Y", "q157", ""},
            {Kind::remote_mkdir, "R/q103/q157/M183", "", ""},
            {Kind::remote_long_name, "R/q103/q157/M183", e, ""},
            {Kind::remote_long_name, "R/q103", c, ""},
            {Kind::remote_mkdir, "R/" + c + "/q157/" + e + "/M307", "", ""},
            {Kind::remote_delete, "R/" + c + "/q157/" + e + "/M307", "", ""},
            client(Kind::delta),
            {Kind::remote_rename, "R/" + c, "q559", ""},
            {Kind::remote_rename, "R/q559/q157/" + e, "q779", ""}};
}

// The other device renames a long-named folder and its subfolder, the
// user swapping the folder for a link between.
std::vector<Op> renamed_in_a_folder_swapped_for_a_link() {
    const std::string c = repeat("\xE5\x90\x8D", 86) + "33";
    const std::string e = repeat(kEAcute, 128) + "222";
    return {
        {Kind::remote_long_folder, "R/" + c, "Sub/child33.txt", "inside a long-named folder, 33"},
        {Kind::remote_rename, "R/" + c + "/Sub", "q73", ""},
        {Kind::remote_long_name, "R/" + c, e, ""},
        {Kind::remote_rename, "R/" + e, "q287", ""},
        client(Kind::delta),
        {Kind::remote_rename, "R/q287/q73", "q307", ""},
        {Kind::link_dir, "R/q287", "", ""},
        client(Kind::delta),
        client(Kind::download)};
}

// The other device adds a file to a folder the user renamed twice; it
// comes down, the user moves it into another folder, the other device
// edits it, and that edit comes down to the old place before the watcher
// looks.  Then `last` there, and the user renames the folder.
std::vector<Op> came_down_after_its_move_here_then_changed_there(Op last) {
    return {{Kind::cross_mkdir, "X/N199", "", ""},
            client(Kind::delta),
            {Kind::cross_rename_dir, "X/N199", "X/G232", ""},
            {Kind::cross_mkdir, "X/Out/N241", "", ""},
            {Kind::cross_rename_dir, "X/G232", "X/G247", ""},
            client(Kind::watch),
            client(Kind::process),
            client(Kind::delta),
            {Kind::cross_add, "X/G247/n348.txt", "", repeat("n348 ", 632) + "xx"},
            {Kind::cross_rename_dir, "X/Out/N241", "X/Out/G353", ""},
            {Kind::cross_rename_dir, "X/Out/G353", "X/Out/G370", ""},
            client(Kind::delta),
            client(Kind::download),
            {Kind::cross_move_here, "X/G247/n348.txt", "X/Out/G370/h407.txt", ""},
            {Kind::cross_edit, "X/G247/n348.txt", "", repeat("e1 ", 317) + "xx"},
            client(Kind::delta),
            client(Kind::watch),
            client(Kind::download),
            std::move(last),
            {Kind::cross_rename_dir, "X/G247", "X/G466", ""},
            client(Kind::delta)};
}

class ShrunkSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ShrunkSequence, EndsWithBothSidesKept) {
    const Outcome out = run_once(GetParam().ops, nullptr, 0, true, GetParam().mix);
    EXPECT_TRUE(out.problems.empty()) << "after:\n"
                                      << listing(GetParam().ops) << "problems:\n"
                                      << lines(out.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Found, ShrunkSequence,
    ::testing::Values(
        // A file moved here before the watcher looked, then edited on the
        // service: the run finds it gone from its place and the download
        // puts the new version there, which the user removes.  The watcher
        // then sees the old version moved, which goes up under its new name
        // as the file's content, not the service's version left under it
        // (also with its folder renamed in the same look).
        Sequence{"MovedHereThenTheServicesEditCameDownAtTheOldPlaceAndWasRemoved",
                 {{Kind::cross_move_here, "X/F1/xc.txt", "X/F1/h4.txt", ""},
                  {Kind::cross_edit, "X/F1/xc.txt", "", "edited there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rm, "X/F1/xc.txt", "", ""}},
                 Mix{.crossing = true}},
        Sequence{"MovedHereThenTheServicesEditCameDownAndWasRemovedThenTheFolderRenamed",
                 {{Kind::cross_move_here, "X/F1/xc.txt", "X/F1/h4.txt", ""},
                  {Kind::cross_edit, "X/F1/xc.txt", "", "edited there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rm, "X/F1/xc.txt", "", ""},
                  {Kind::cross_rename_dir, "X/F1", "X/G75", ""}},
                 Mix{.crossing = true}},
        // A file moved here out of a folder, renamed there inside it, then
        // the folder renamed and deleted here before the watcher's look.
        Sequence{"MovedOutHereRenamedThereThenItsOldFolderRenamedAndDeletedHere",
                 {{Kind::cross_rename_dir, "X/F0", "X/G51", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_move_here, "X/G51/xb.txt", "X/Out/h153.txt", ""},
                  {Kind::cross_rename, "X/G51/xb.txt", "x164.txt", ""},
                  {Kind::cross_rename_dir, "X/G51", "X/G175", ""},
                  {Kind::cross_rmdir, "X/G175", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta)},
                 Mix{.crossing = true}},
        // A folder the client made, renamed by the user before the
        // watcher's look, while the other device made a folder in it; then
        // the folder above it renamed before the change processor looked.
        Sequence{"FolderMadeHereRenamedBeforeTheWatcherSawItWhileAFolderWasMadeInItThere",
                 {{Kind::cross_rename_dir, "X/F2", "X/G40", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_mkdir, "X/G40/N248", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/G40/N248", "X/G40/G297", ""},
                  {Kind::cross_mkdir, "X/G40/N248/N326", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/G40", "X/G363", ""},
                  client(Kind::process),
                  client(Kind::delta)},
                 Mix{.crossing = true}},
        // The echo of a move sent by the change processor meets the edit
        // still queued.
        Sequence{"EditAndMoveThenTheMovesEcho",
                 {{Kind::mkdir, "L/D1", "", ""},
                  {Kind::edit, "L/A/a2.txt", "", "edited here, not sent yet"},
                  {Kind::move, "L/A/a2.txt", "L/D1/a2.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta)}},
        // A file saved through a temporary file, then moved up a folder
        // while its edit waited for the upload worker, went missing here
        // (the service kept it at its old place).
        Sequence{"SavedThroughATemporaryFileThenMovedUp",
                 {{Kind::save, "L/B/C/c1.txt", "", "saved through a temporary file"},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/B/C/c1.txt", "L/B/c1.txt", ""}},
                 Mix{.crossing = true}},
        // Made by hand after the one above: an edit waiting for the upload
        // worker when its folder is renamed, the upload worker taking its
        // row up after the watcher reported the rename and before the
        // change processor sent it.
        Sequence{"EditedThenItsFolderRenamedBeforeItsUpload",
                 {{Kind::edit, "L/B/C/c1.txt", "", "edited here, not sent yet"},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/B/C", "L/B/E9", ""},
                  client(Kind::watch),
                  client(Kind::upload)}},
        // Two versions of one edit on the service listed in one run.
        // Edits on both sides at once end as one side in the file and the
        // other in one conflict copy; what one side alone changed is synced.
        Sequence{"EditsOnBothSidesAtOnce",
                 {{Kind::shared_local, "S/s0.txt", "edits", "s0, edited here"},
                  {Kind::shared_remote, "S/s1.txt", "", "s1, edited there"},
                  {Kind::shared_remote, "S/s0.txt", "", "s0, edited there"},
                  {Kind::shared_local, "S/s1.txt", "appends to", ", and here"},
                  {Kind::create, "L/B/C/new.txt", "", "new here"},
                  {Kind::rename, "L/A/a1.txt", "L/A/renamed.txt", ""},
                  {Kind::remote_add, "R/X/new.txt", "", "new there"},
                  {Kind::remote_rename, "R/r1.txt", "q1", ""},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload)}},
        Sequence{"TwoEditsOnTheServiceBetweenTwoRuns",
                 {{Kind::remote_modify, "R/X/x1.txt", "", "x-ray, first edit there"},
                  {Kind::remote_modify, "R/X/x1.txt", "", "x-ray, second edit there"}}},
        // A move and an edit on the service listed in one run.
        Sequence{"MoveAndEditOnTheServiceBetweenTwoRuns",
                 {{Kind::remote_move, "R/X/x1.txt", "R", ""},
                  {Kind::remote_modify, "R/x1.txt", "", "x-ray, edited after its move"},
                  client(Kind::delta)}},
        Sequence{"LongNamedFolderWithAFolderInside",
                 {{Kind::remote_long_folder, "R/" + repeat(kEAcute, 128), "Sub/child2.txt",
                   "inside a long-named folder"},
                  {Kind::remote_add, "R/after.txt", "", "added after it"}}},
        Sequence{"FolderRenamedThereToANameTheDiskRefuses",
                 {{Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 129), ""}}},
        Sequence{"FileMovedThereIntoAFolderTheDiskRefuses",
                 {{Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 129), ""},
                  client(Kind::delta),
                  {Kind::remote_move, "R/X/x1.txt", "R/X/" + repeat(kEAcute, 129), ""}}},
        // Items held back in a folder the disk refuses, moved or renamed
        // on the service to a place the disk takes, come down there.
        Sequence{"FileMovedThereOutOfAFolderTheDiskRefuses",
                 {{Kind::remote_mkdir, "R/X/M10", "", ""},
                  {Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 129), ""},
                  client(Kind::delta),
                  {Kind::remote_move, "R/X/" + repeat(kEAcute, 129) + "/y1.txt", "R/X/M10", ""}}},
        Sequence{"FolderMovedThereOutOfAFolderTheDiskRefuses",
                 {{Kind::remote_long_folder, "R/" + repeat(kEAcute, 128), "Sub/child2.txt",
                   "inside a long-named folder"},
                  client(Kind::delta),
                  {Kind::remote_move, "R/" + repeat(kEAcute, 128) + "/Sub", "R/X", ""}}},
        Sequence{"FolderTheDiskRefusedRenamedThereToANameItTakes",
                 {{Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 129), ""},
                  client(Kind::delta),
                  {Kind::remote_rename, "R/X/" + repeat(kEAcute, 129), "q5", ""}}},
        // The other device moves a file into a place another file left
        // after it, the one that left moving on again later: the listing
        // gives the newcomer first, while the place still holds the file
        // that left (also as a swap of two files' places).
        Sequence{"FilesSwappedThereBetweenTwoFolders",
                 {{Kind::remote_add, "R/X/Y/r1.txt", "", repeat("r1 ", 200)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_mkdir, "R/M1", "", ""},
                  {Kind::remote_move, "R/r1.txt", "R/M1", ""},
                  {Kind::remote_move, "R/X/Y/r1.txt", "R", ""},
                  {Kind::remote_move, "R/M1/r1.txt", "R/X/Y", ""}}},
        Sequence{"FileMovedThereIntoAPlaceAnotherVacatesThroughAFolderTheDiskRefuses",
                 {{Kind::remote_add, "R/X/Y/r1.txt", "", repeat("r1 ", 200)},
                  client(Kind::delta),
                  {Kind::remote_long_folder, "R/" + repeat(kEAcute, 128) + "41", "Sub/child41.txt",
                   "inside a long-named folder, 41"},
                  {Kind::remote_rename, "R/" + repeat(kEAcute, 128) + "41/Sub", "q47", ""},
                  {Kind::remote_move, "R/r1.txt", "R/" + repeat(kEAcute, 128) + "41/q47", ""},
                  {Kind::remote_move, "R/X/Y/r1.txt", "R", ""},
                  client(Kind::download),
                  {Kind::remote_move, "R/" + repeat(kEAcute, 128) + "41/q47/r1.txt", "R/X", ""}}},
        // The same with two folders, each holding a file.
        Sequence{"FoldersSwappedThereThroughAThirdFolder",
                 {{Kind::remote_add, "R/X/Y/x1.txt", "", repeat("x1 ", 200)},
                  {Kind::remote_mkdir, "R/Z", "", ""},
                  {Kind::remote_mkdir, "R/Z/Y", "", ""},
                  {Kind::remote_add, "R/Z/Y/z1.txt", "", repeat("z1 ", 200)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_mkdir, "R/M1", "", ""},
                  {Kind::remote_move, "R/X/Y", "R/M1", ""},
                  {Kind::remote_move, "R/Z/Y", "R/X", ""},
                  {Kind::remote_move, "R/M1/Y", "R/Z", ""}}},
        // Names the disk refuses, three deep: the folder, the folder in
        // it and the file in that one; then the service names them one by
        // one as the disk takes them, the file first, the folder above it
        // last.
        Sequence{
            "FileRenamedThereInsideFoldersTheDiskRefusesThenTheFoldersRenamed",
            {{Kind::remote_long_folder, "R/" + repeat(kEAcute, 128) + "250", "Sub/child250.txt",
              "inside a long-named folder, 250"},
             {Kind::remote_long_name, "R/" + repeat(kEAcute, 128) + "250/Sub/child250.txt",
              repeat(kEAcute, 128) + "252", ""},
             {Kind::remote_long_name, "R/" + repeat(kEAcute, 128) + "250/Sub",
              repeat("\xE5\x90\x8D", 86) + "273", ""},
             client(Kind::delta),
             {Kind::remote_rename,
              "R/" + repeat(kEAcute, 128) + "250/" + repeat("\xE5\x90\x8D", 86) + "273/" +
                  repeat(kEAcute, 128) + "252",
              "q281", ""},
             {Kind::remote_modify,
              "R/" + repeat(kEAcute, 128) + "250/" + repeat("\xE5\x90\x8D", 86) + "273/q281.txt",
              "", repeat("q281 ", 46) + "edit"},
             {Kind::remote_rename, "R/" + repeat(kEAcute, 128) + "250", "q296", ""},
             {Kind::remote_rename, "R/q296", "q297", ""},
             {Kind::remote_rename, "R/q297/" + repeat("\xE5\x90\x8D", 86) + "273", "q500", ""}}},
        Sequence{"FolderDeletedHereJustBeforeADeltaRun",
                 {{Kind::rmdir, "L/B", "", ""}, client(Kind::delta)}},
        Sequence{"FolderRenamedHereJustBeforeADeltaRun",
                 {{Kind::rename_dir, "L/B", "L/E1", ""}, client(Kind::delta)}},
        // The file removed here came back on the service at the folder's
        // new name.
        Sequence{"FileRemovedThenItsFolderRenamed",
                 {{Kind::remove, "L/A/a2.txt", "", ""}, {Kind::rename_dir, "L/A", "L/E28", ""}}},
        // The folder left empty on the service by the removal was trashed
        // there, though the user kept it under the renamed folder above.
        Sequence{"FileRemovedThenTheFolderAboveItsFolderRenamed",
                 {{Kind::remove, "L/B/C/c1.txt", "", ""}, {Kind::rename_dir, "L/B", "L/E43", ""}}},
        // A folder moved into a new folder that was then renamed went up
        // twice: once as new with the renamed folder's content, once by its
        // own move, which the service then named "E16 (1)".
        Sequence{"FolderMovedIntoANewFolderThenThatFolderRenamed",
                 {{Kind::mkdir, "L/D8", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B/C", "L/B/E16", ""},
                  {Kind::mkdir, "L/D8/D20", "", ""},
                  {Kind::move_dir, "L/B/E16", "L/D8/D20/E16", ""},
                  {Kind::rename_dir, "L/D8", "L/E46", ""}}},
        // The run lists a change, so its listing's own folder pass runs.
        Sequence{"FolderDeletedHereJustBeforeADeltaRunThatListsAChange",
                 {{Kind::rmdir, "L/B", "", ""},
                  {Kind::shared_remote, "S/s2.txt", "", "s2, edited there"},
                  client(Kind::delta)}},
        Sequence{"WriterMakesItsBackslashFolderAgainAfterItsRepair",
                 {{Kind::writer, "W/Plans/Dir\\x/k1.txt", "", "written first"},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::writer, "W/Plans/Dir\\x/k2.txt", "", "written second"}}},
        // The other device empties a file, a run lists it, the user empties
        // it too, the other device saves it empty once more and the user
        // writes to it before it came down: the download meets the user's
        // write and keeps it as a conflict copy, and the next write meets
        // the other device's last edit.
        Sequence{"EmptiedOnBothSidesThenWrittenHereBeforeTheEmptyFileCameDown",
                 {{Kind::shared_remote, "S/s0.txt", "", ""},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  {Kind::shared_remote, "S/s0.txt", "", ""},
                  {Kind::shared_local, "S/s0.txt", "appends to", "s0, appended here 1"},
                  client(Kind::download),
                  {Kind::shared_local, "S/s0.txt", "appends to", "s0, appended here 2"},
                  {Kind::shared_remote, "S/s0.txt", "", "s0, edited there at last"}}},
        Sequence{"EmptyFilesHere",
                 {{Kind::create, "L/A/__init__.py", "", ""},
                  {Kind::truncate, "L/A/a1.txt", "", ""},
                  {Kind::shared_local, "S/s2.txt", "saves", ""}}},
        // A file edited here while the service's new version is what
        // another file here holds: the new version is copied from that
        // file over the edit already kept as a conflict copy.
        Sequence{"EditedHereWhileTheServiceWroteWhatAnotherFileHolds",
                 {{Kind::shared_local, "S/s1.txt", "empties", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::shared_local, "S/s2.txt", "saves", "s2, saved here"},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::delta)}},
        // A new file emptied after its row reached the upload queue (the
        // upload worker leaves it to the change processor).
        Sequence{"NewFileEmptiedBeforeItsUpload",
                 {{Kind::create, "L/A/f1.txt", "", "a new file"},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::save, "L/A/f1.txt", "", "saved before its upload"},
                  client(Kind::watch),
                  {Kind::truncate, "L/A/f1.txt", "", ""},
                  client(Kind::upload)}},
        // Edits on the service after its rename made a conflict copy nobody
        // caused: the second came before the download of the first.
        Sequence{"RenamedThereThenEditedTwiceThere",
                 {{Kind::remote_rename, "R/X/x1.txt", "q16", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::remote_modify, "R/X/q16.txt", "", "x-ray, first edit after its rename"},
                  client(Kind::delta),
                  {Kind::remote_modify, "R/X/q16.txt", "", "x-ray, second edit"}}},
        // A file edited on both sides at once, emptied there while another
        // file went up empty from here: the copy of the empty file that
        // stood in for the download kept the local edit a second time.
        Sequence{"EditedOnBothSidesToTheContentOfAnotherFile",
                 {{Kind::shared_local, "S/s1.txt", "saves", "s1, saved here"},
                  client(Kind::watch),
                  {Kind::shared_local, "S/s2.txt", "saves", "s2, saved here"},
                  {Kind::shared_local, "S/s1.txt", "empties", ""},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  client(Kind::process),
                  client(Kind::upload)}},
        // A file edited and renamed there, then edited again before its
        // download: the download of the first edit failed (the service
        // held the second by then), and the next run took the file, still
        // holding the version before, for one edited here.
        Sequence{"EditedAndRenamedThereThenEditedBeforeItsDownload",
                 {{Kind::remote_modify, "R/X/x1.txt", "", "x-ray, edited there"},
                  {Kind::remote_rename, "R/X/x1.txt", "q16", ""},
                  client(Kind::delta),
                  {Kind::remote_modify, "R/X/q16.txt", "", ""},
                  client(Kind::download),
                  client(Kind::watch)}},
        // A save here and an edit there, the run before the watcher saw
        // the save: the run kept the save as a conflict copy, and the
        // watcher's report of it made a second one.
        Sequence{"SavedHereAndEditedThereBeforeTheWatcherSawTheSave",
                 {{Kind::shared_local, "S/s1.txt", "saves", "s1, saved here"},
                  {Kind::shared_remote, "S/s1.txt", "", "s1, edited there"},
                  client(Kind::delta)}},
        // The same, with the save reported before the download.
        Sequence{"SavedHereAndEditedThereThenReportedBeforeTheDownload",
                 {{Kind::shared_local, "S/s1.txt", "saves", "s1, saved here"},
                  {Kind::shared_remote, "S/s1.txt", "", "s1, edited there"},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download)}},
        // An edit there listed in one run with the file's deletion there:
        // the file here, still holding the version before, went up again.
        Sequence{
            "EditedThenDeletedThere",
            {{Kind::remote_modify, "R/r1.txt", "", ""}, {Kind::remote_delete, "R/r1.txt", "", ""}}},
        // The same with the edit recorded by an earlier run, its download
        // still to come.
        Sequence{"EditedThenDeletedThereBeforeTheDownload",
                 {{Kind::remote_modify, "R/r1.txt", "", "romeo, edited there"},
                  client(Kind::delta),
                  {Kind::remote_delete, "R/r1.txt", "", ""}}},
        // The same after a rename there: the file came back at its new name.
        Sequence{
            "RenamedThenEditedAndDeletedThere",
            {{Kind::remote_rename, "R/r1.txt", "q9", ""},
             client(Kind::delta),
             {Kind::remote_modify, "R/q9.txt", "", repeat("romeo, edited after its rename\n", 120)},
             {Kind::remote_delete, "R/q9.txt", "", ""}}},
        // An edit there listed in one run with a rename to a name the disk
        // refuses: the file here went up again under its old name.
        Sequence{"EditedThenRenamedThereToANameTheDiskRefuses",
                 {{Kind::remote_modify, "R/r1.txt", "", "romeo, edited there"},
                  {Kind::remote_long_name, "R/r1.txt", repeat("\xE5\x90\x8D", 86) + "9", ""}}},
        // An edit reported with its file's first rename, then the file
        // renamed again and its folder renamed: the edit never went up.
        Sequence{"EditedBetweenTwoRenamesThenItsFolderRenamed",
                 {{Kind::rename, "L/A/a1.txt", "L/A/g2.txt", ""},
                  {Kind::edit, "L/A/g2.txt", "", repeat("edited between two renames ", 34)},
                  client(Kind::watch),
                  {Kind::rename, "L/A/g2.txt", "L/A/g26.txt", ""},
                  client(Kind::process),
                  {Kind::rename_dir, "L/A", "L/E44", ""}}},
        // A folder moved into another, both renamed before the watcher
        // reported them: the folder inside the moved one went to the
        // service's trash as emptied, and the file saved in it never went
        // up.
        Sequence{"FolderMovedIntoAnotherThenBothRenamed",
                 {{Kind::save, "L/B/C/c1.txt", "", repeat("saved ", 400)},
                  {Kind::move_dir, "L/B", "L/A/B", ""},
                  {Kind::rename_dir, "L/A/B", "L/A/E15", ""},
                  {Kind::rename_dir, "L/A", "L/E44", ""}}},
        // A file added there and moved before it came down: it came down
        // at its old place too, and went up from there as new.
        Sequence{
            "AddedThenMovedThereIntoAFolderTheDiskRefusesBeforeItCameDown",
            {{Kind::remote_long_name, "R/X/Y", repeat("\xE5\x90\x8D", 86) + "99", ""},
             {Kind::remote_add, "R/r21.txt", "", repeat("r21 ", 150)},
             client(Kind::delta),
             {Kind::remote_move, "R/r21.txt", "R/X/" + repeat("\xE5\x90\x8D", 86) + "99", ""}}},
        // Moved away and back there, then edited: the run took the version
        // before off to make way for the download, and the watcher's
        // report of that removal deleted the file on the service.
        Sequence{"MovedAwayAndBackThenEditedThereBesideALongNamedFolder",
                 {{Kind::remote_move, "R/X/Y/y1.txt", "R", ""},
                  {Kind::remote_move, "R/y1.txt", "R/X/Y", ""},
                  {Kind::remote_long_folder, "R/" + repeat(kEAcute, 128) + "8", "Sub/child8.txt",
                   "inside a long-named folder"},
                  {Kind::remote_modify, "R/X/Y/y1.txt", "", repeat("yankee, edited there ", 41)},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::process),
                  {Kind::remote_mkdir, "R/" + repeat(kEAcute, 128) + "8/Sub/M27", "", ""}}},
        Sequence{"EmptyFileAddedThenMovedThereBeforeItCameDown",
                 {{Kind::remote_add, "R/X/r12.txt", "", ""},
                  client(Kind::delta),
                  {Kind::remote_move, "R/X/r12.txt", "R/X/Y", ""}}},
        // Two edits there listed in one run, then the file emptied here
        // before the download: two conflict copies.
        Sequence{"TwoEditsThereThenEmptiedHereBeforeTheDownload",
                 {{Kind::shared_remote, "S/s0.txt", "", repeat("s0, edited there ", 212)},
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0, again ", 40)},
                  {Kind::shared_local, "S/s0.txt", "empties", ""}}},
        // An append the watcher has not reported yet when the download
        // comes: the download replaced it.
        Sequence{"EditedThereThenAppendedHereBeforeItsDownload",
                 {{Kind::shared_remote, "S/s1.txt", "", repeat("s1, edited there ", 50)},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended here, late"},
                  client(Kind::download)}},
        // A download took the number of a file another download replaced:
        // the watcher took that for a move onto a recorded file, and the
        // edited file went from the service as removed.
        Sequence{"FoldersRenamedThereThenAFileInsideEdited",
                 {{Kind::remote_rename, "R/X/Y", "q16", ""},
                  {Kind::remote_mkdir, "R/X/q16/M25", "", ""},
                  {Kind::remote_rename, "R/X", "q27", ""},
                  {Kind::remote_add, "R/q27/q16/M25/r36.txt", "", repeat("r36 ", 56)},
                  {Kind::remote_modify, "R/q27/x1.txt", "", repeat("x1 there ", 69)}}},
        // Made in a folder that moved before the creation went up (which
        // then found the folder gone from its old place): never went up.
        Sequence{"FolderMadeThenItsFolderMovedBeforeTheCreateWentUp",
                 {{Kind::mkdir, "L/B/C/D16", "", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/B/C", "L/C", ""},
                  client(Kind::process)}},
        // A file removed and a folder made beside it, then the folder above
        // renamed: the new folder's creation, finding its place gone, threw
        // away every change queued below it, the removal with them.
        Sequence{"FileRemovedAndFolderMadeThenTheFolderAboveRenamed",
                 {{Kind::remove, "L/B/C/c1.txt", "", ""},
                  {Kind::mkdir, "L/B/C/D8", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B", "L/E40", ""},
                  client(Kind::process)}},
        // The same with an edit waiting for the upload worker: the edit was
        // thrown away.
        Sequence{"FileEditedAndFolderMadeThenTheFolderAboveRenamed",
                 {{Kind::edit, "L/B/C/c1.txt", "", repeat("c1 edited ", 20)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::mkdir, "L/B/C/D8", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B", "L/E40", ""},
                  client(Kind::process)}},
        // A folder renamed inside a renamed folder before the watcher saw
        // it: the outer folder's move sent it up as made there, its own
        // rename then clashed with that copy, and the name repairs piled up
        // ("E17 (1) (1) (1)").
        Sequence{"FolderRenamedThenAFolderInsideRenamed",
                 {{Kind::rename_dir, "L/B", "L/E13", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E13/C", "L/E13/E17", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::process)}},
        // A file moved into a renamed folder before the watcher saw it: the
        // folder's rename sent it up as made there, and the watcher's report
        // of its move then left a second copy, "a1 (1).txt".
        Sequence{"FileMovedIntoARenamedFolderThenTheFoldersMoved",
                 {{Kind::rename_dir, "L/B/C", "L/B/E6", ""},
                  client(Kind::watch),
                  {Kind::move, "L/A/a1.txt", "L/B/E6/a1.txt", ""},
                  {Kind::move_dir, "L/A", "L/B/A", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::watch),
                  {Kind::mkdir, "L/D34", "", ""},
                  client(Kind::process),
                  {Kind::move_dir, "L/B", "L/D34/B", ""},
                  client(Kind::delta)}},
        // A folder moved and renamed with the folder above, then renamed
        // again before the watcher saw that: the outer folder's move sent
        // it up as a new folder too, and that copy stayed on the service
        // beside the folder itself.
        Sequence{"FileMadeThenItsFolderMovedAndRenamedAgainAndAgain",
                 {{Kind::create, "L/A/f6.txt", "", repeat("f6 ", 32)},
                  {Kind::move_dir, "L/A", "L/B/A", ""},
                  {Kind::rename_dir, "L/B/A", "L/B/E20", ""},
                  {Kind::rename_dir, "L/B", "L/E34", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E34/E20", "L/E34/E42", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename_dir, "L/E34/E42", "L/E34/E55", ""}}},
        Sequence{"FolderWithAFileMadeThenRenamedBeforeTheCreateWentUp",
                 {{Kind::mkdir, "L/B/C/D12", "", ""},
                  {Kind::create, "L/B/C/D12/f28.txt", "", repeat("f28 ", 225)},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B/C/D12", "L/B/C/E50", ""},
                  client(Kind::process)}},
        // A rename's echo listed again while the folder had moved on: the
        // run's second store made the folder again at its old name.
        Sequence{"FolderRenamedThenMovedWhileADeltaRunComes",
                 {{Kind::save, "L/B/C/c1.txt", "", repeat("c1 saved ", 336)},
                  {Kind::rename_dir, "L/B/C", "L/B/E26", ""},
                  client(Kind::watch),
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 there ", 277)},
                  client(Kind::process),
                  {Kind::move_dir, "L/B/E26", "L/A/E26", ""},
                  client(Kind::delta)}},
        // The watcher's late report of what already went up, then two
        // edits there: the file, still as sent, was kept as a copy.
        Sequence{"EditedAndAppendedHereSentThenEditedTwiceThere",
                 {{Kind::shared_local, "S/s0.txt", "edits", repeat("s0 here ", 243)},
                  client(Kind::watch),
                  {Kind::shared_local, "S/s0.txt", "appends to", "appended here, late"},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 there ", 336)},
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 again ", 278)}}},
        // Emptied here as the other device had emptied it before its last
        // edit: no change to keep.
        Sequence{"EmptiedThenEditedThereThenEmptiedHere",
                 {{Kind::shared_remote, "S/s0.txt", "", ""},
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 there ", 225)},
                  {Kind::shared_local, "S/s0.txt", "empties", ""}}},
        // Emptied on both sides, listed after an edit there: the emptied
        // file was kept as a copy.
        Sequence{"EditedThenEmptiedThereAndEmptiedHere",
                 {{Kind::shared_remote, "S/s1.txt", "", repeat("s1 there ", 131)},
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  {Kind::shared_local, "S/s1.txt", "empties", ""},
                  client(Kind::delta)}},
        // Emptied there as this client had sent it before: no change there
        // to keep.
        Sequence{"EmptiedHereSentThenAppendedHereAndEmptiedThere",
                 {{Kind::shared_local, "S/s0.txt", "appends to", "appended here, late"},
                  client(Kind::watch),
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::shared_local, "S/s0.txt", "appends to", "appended here, late"},
                  {Kind::shared_remote, "S/s0.txt", "", ""}}},
        // The watcher's late report of a download, then a newer version and
        // a rename to a name the disk refuses: the file still as downloaded
        // went up again as new under its old name.
        Sequence{"EditedTwiceThereThenRenamedThereToANameTheDiskRefuses",
                 {{Kind::remote_modify, "R/r1.txt", "", repeat("r1 there ", 10)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_modify, "R/r1.txt", "", repeat("r1 again ", 25)},
                  client(Kind::delta),
                  {Kind::remote_long_name, "R/r1.txt", repeat("\xE5\x90\x8D", 86) + "99", ""}}},
        // A version placed by a copy of another file of the same content,
        // then a newer one: the placed version was kept as a second copy.
        Sequence{"EmptiedThereTwiceThenEditedThereAndAppendedHere",
                 {{Kind::remote_modify, "R/X/x1.txt", "", ""},
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  client(Kind::download),
                  {Kind::shared_remote, "S/s1.txt", "", repeat("s1 there ", 11)},
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended here, late"}}},
        // The same with the edit here sent before both versions there.
        Sequence{"EmptiedAndEditedHereEmptiedAndEditedThere",
                 {{Kind::shared_local, "S/s2.txt", "empties", ""},
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  client(Kind::watch),
                  {Kind::shared_local, "S/s2.txt", "edits", repeat("s2 here ", 78)},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::shared_remote, "S/s2.txt", "", repeat("s2 there ", 400)}}},
        // The echo of two renames listed one by one while the folder had
        // a third name here: the run took the folder back through them and
        // made it again at the second.
        Sequence{"FolderRenamedThriceWhileADeltaRunComes",
                 {{Kind::rename_dir, "L/A", "L/E4", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E4", "L/E9", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/E9", "L/E15", ""},
                  client(Kind::delta)}},
        // Emptied on both sides, then appended to here before any sync:
        // both sides changed it, and either side may be the copy.
        Sequence{"EmptiedOnBothSidesThenAppendedHere",
                 {{Kind::shared_remote, "S/s2.txt", "", ""},
                  {Kind::shared_local, "S/s2.txt", "empties", ""},
                  {Kind::shared_local, "S/s2.txt", "appends to", "appended here, late"}}},
        Sequence{"EmptiedOnBothSidesThenSavedHereAfterADownloadPass",
                 {{Kind::shared_remote, "S/s2.txt", "", ""},
                  {Kind::shared_local, "S/s2.txt", "empties", ""},
                  client(Kind::download),
                  {Kind::shared_local, "S/s2.txt", "saves", repeat("s2 saved ", 25)}}},
        // Added, renamed and edited there before it came down: the rename
        // and the edit were applied together, and the download row kept
        // the first version, which the download could never place.
        Sequence{"AddedRenamedAndEditedThereBeforeItCameDown",
                 {{Kind::remote_add, "R/r22.txt", "", repeat("r22 ", 306)},
                  client(Kind::delta),
                  {Kind::remote_rename, "R/r22.txt", "q43", ""},
                  {Kind::remote_modify, "R/q43.txt", "", repeat("q43 there ", 302)}}},
        // A version whose download failed (the service had moved on), then
        // an append here reported while the service's newer version was
        // still to be listed: the upload dropped the edit for the next
        // sync to keep, which found nothing waiting and replaced it.
        Sequence{"EditedThenEmptiedThereThenAppendedHereAfterTheDownload",
                 {{Kind::remote_modify, "R/X/x1.txt", "", ""},
                  {Kind::shared_remote, "S/s1.txt", "", repeat("s1 there ", 136)},
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  client(Kind::download),
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended here, late"}}},
        // The same with a run before the watcher's report: the run found
        // nothing waiting and let a same-content copy replace the append.
        Sequence{"EditedThenEmptiedThereThenAppendedHereBeforeARun",
                 {{Kind::remote_modify, "R/X/x1.txt", "", ""},
                  {Kind::shared_remote, "S/s1.txt", "", repeat("s1 there ", 136)},
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  client(Kind::download),
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended here, late"},
                  client(Kind::delta)}},
        // Saved through a temporary file after the folders above it were
        // renamed, before the watcher looked: the watcher's deletion at the
        // old place sent the file's object to the trash, and the saved file
        // ended as a conflict copy.
        Sequence{"AppendedThenMovedIntoANewFolderThenItsFoldersRenamedAndSaved",
                 {{Kind::append, "L/A/a2.txt", "", "appended here, late"},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/A", "L/E11", ""},
                  {Kind::mkdir, "L/B/C/D13", "", ""},
                  {Kind::move, "L/E11/a2.txt", "L/B/C/D13/a2.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename_dir, "L/B/C", "L/B/E24", ""},
                  {Kind::rename_dir, "L/B", "L/E30", ""},
                  {Kind::save, "L/E30/E24/D13/a2.txt", "", repeat("saved ", 66) + "save"}}},
        Sequence{"FolderMovedIntoAFolderRenamedBeforeTheWatcherThenRenamed",
                 {{Kind::move_dir, "L/A", "L/B/C/A", ""},
                  {Kind::rename_dir, "L/B/C", "L/B/E61", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B/E61/A", "L/B/E61/E102", ""}}},
        Sequence{"FolderMovedIntoAFolderRenamedBeforeTheWatcherThenDeleted",
                 {{Kind::move_dir, "L/A", "L/B/C/A", ""},
                  {Kind::rename_dir, "L/B/C", "L/B/E61", ""},
                  client(Kind::watch),
                  {Kind::rmdir, "L/B/E61/A", "", ""}}},
        Sequence{"NewFolderMovedIntoANewerOneThenItsParentDeleted",
                 {{Kind::mkdir, "L/D17", "", ""},
                  client(Kind::watch),
                  {Kind::mkdir, "L/A/D48", "", ""},
                  {Kind::move_dir, "L/D17", "L/A/D48/D17", ""},
                  client(Kind::watch),
                  {Kind::rmdir, "L/A", "", ""}}},
        Sequence{"EmptyFileMadeThenItsFolderRenamedThenItRenamedBeforeItsUpload",
                 {{Kind::remote_mkdir, "R/M19", "", ""},
                  {Kind::create, "L/B/f92.txt", "", ""},
                  {Kind::remote_rename, "R/M19", "q105", ""},
                  {Kind::rename_dir, "L/B", "L/E113", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::remote_add, "R/q105/r127.txt", "", ""},
                  client(Kind::upload),
                  {Kind::rename, "L/E113/f92.txt", "L/E113/g131.txt", ""},
                  client(Kind::delta),
                  client(Kind::download)}},
        Sequence{"EmptyFileSentUpThenRenamedBeforeARunWithAnEmptyFileThere",
                 {{Kind::remote_mkdir, "R/M19", "", ""},
                  {Kind::remote_add, "R/M19/r84.txt", "", ""},
                  {Kind::create, "L/B/f92.txt", "", ""},
                  client(Kind::delta),
                  {Kind::rename_dir, "L/B", "L/E113", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename, "L/E113/f92.txt", "L/E113/g131.txt", ""},
                  client(Kind::delta)}},
        Sequence{"FoldersMadeThenTheFolderAboveRenamedAndAnotherMadeBesideThem",
                 {{Kind::mkdir, "L/A/D40", "", ""},
                  {Kind::mkdir, "L/A/D40/D92", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/A", "L/E111", ""},
                  {Kind::mkdir, "L/E111/D40/D123", "", ""},
                  client(Kind::process)}},
        Sequence{"FolderMovedOutOfItsParentThenTheParentMovedIntoIt",
                 {{Kind::rename_dir, "L/B", "L/E66", ""},
                  {Kind::mkdir, "L/E66/D84", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move_dir, "L/E66/D84", "L/D84", ""},
                  {Kind::move_dir, "L/E66", "L/D84/E66", ""}}},
        Sequence{
            "EmptiedThereThenEditedTwiceThereAndEditedHere",
            {{Kind::create, "L/B/f29.txt", "", ""},
             {Kind::shared_remote, "S/s1.txt", "", ""},
             client(Kind::watch),
             client(Kind::process),
             client(Kind::upload),
             {Kind::shared_remote, "S/s1.txt", "", repeat("step 30 of this sequence\n", 16)},
             {Kind::shared_remote, "S/s1.txt", "", repeat("step 50 of this sequence\n", 36)},
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 60 of this sequence\n", 26)}}},
        Sequence{
            "EmptiedThenSavedAndEditedHereBeforeItsEmptinessWasListed",
            {{Kind::remote_long_folder, "R/" + repeat(kEAcute, 128) + "3", "Sub/child3.txt",
              "inside a long-named folder, 3"},
             {Kind::mkdir, "L/A/D9", "", ""},
             {Kind::create, "L/A/D9/f13.txt", "", repeat("step 12 of this sequence\n", 100)},
             client(Kind::watch),
             {Kind::move, "L/B/C/c1.txt", "L/B/c1.txt", ""},
             {Kind::truncate, "L/A/D9/f13.txt", "", ""},
             {Kind::edit, "L/B/c1.txt", "", repeat("step 24 of this sequence\n", 25)},
             client(Kind::watch),
             client(Kind::process),
             {Kind::rename, "L/B/c1.txt", "L/B/g41.txt", ""},
             {Kind::remote_long_name, "R/" + repeat(kEAcute, 128) + "3",
              repeat(kEAcute, 128) + "43", ""},
             client(Kind::watch),
             client(Kind::process),
             {Kind::shared_local, "S/s0.txt", "edits", repeat("step 50 of this sequence\n", 81)},
             client(Kind::watch),
             client(Kind::upload),
             {Kind::save, "L/A/D9/f13.txt", "", repeat("step 64 of this sequence\n", 4)},
             {Kind::remote_add, "R/" + repeat(kEAcute, 128) + "43/Sub/r103.txt", "", ""},
             client(Kind::upload),
             {Kind::edit, "L/A/D9/f13.txt", "", repeat("step 122 of this sequence\n", 49)},
             {Kind::remote_rename, "R/" + repeat(kEAcute, 128) + "43", "q126", ""},
             client(Kind::delta)}},
        Sequence{
            "EmptiedThereAndHereThenSavedHereBeforeTheDownload",
            {{Kind::shared_remote, "S/s0.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s0.txt", "empties", ""},
             {Kind::shared_local, "S/s0.txt", "saves", repeat("step 120 of this sequence\n", 81)}}},
        Sequence{
            "EmptiedThereAndHereThenEditedAndSavedHereBeforeTheDownload",
            {{Kind::shared_remote, "S/s1.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s1.txt", "saves", ""},
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 139 of this sequence\n", 64)},
             {Kind::shared_local, "S/s1.txt", "saves", repeat("step 140 of this sequence\n", 64)}}},
        Sequence{"FolderMadeInARenamedFolderThenRenamedTwiceBeforeItsCreationWentUp",
                 {{Kind::rename_dir, "L/B", "L/E35", ""},
                  {Kind::rename_dir, "L/E35", "L/E151", ""},
                  {Kind::rename_dir, "L/E151", "L/E230", ""},
                  {Kind::mkdir, "L/E230/D244", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E230/D244", "L/E230/E247", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E230/E247", "L/E230/E259", ""},
                  client(Kind::process)}},
        Sequence{"FolderEmptiedAndRenamedThenMovedBeforeTheChangesWentUp",
                 {{Kind::mkdir, "L/A/D65", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rmdir, "L/A/D65", "", ""},
                  {Kind::rename_dir, "L/A", "L/E76", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/E76", "L/B/E76", ""},
                  client(Kind::process),
                  client(Kind::delta)}},
        Sequence{
            "EmptiedThereAndPlacedFromAnEmptyFileThenEditedHere",
            {{Kind::remote_add, "R/r21.txt", "", repeat("step 1 of this sequence\n", 16)},
             {Kind::remote_modify, "R/r21.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_remote, "S/s2.txt", "", ""},
             client(Kind::download),
             client(Kind::delta),
             {Kind::shared_local, "S/s2.txt", "edits", repeat("step 149 of this sequence\n", 16)}}},
        Sequence{
            "EmptiedAndEditedThereThenEmptiedHereBeforeTheDownloadThenEditedHere",
            {{Kind::shared_remote, "S/s0.txt", "", ""},
             {Kind::shared_remote, "S/s0.txt", "", repeat("step 10 of this sequence\n", 100)},
             client(Kind::delta),
             {Kind::shared_local, "S/s0.txt", "empties", ""},
             client(Kind::download),
             {Kind::shared_local, "S/s0.txt", "edits", repeat("step 109 of this sequence\n", 16)}}},
        Sequence{"SavedThroughATemporaryFileThenMovedAwayAndBackBeforeItsEditWentUp",
                 {{Kind::rename_dir, "L/B", "L/E120", ""},
                  {Kind::mkdir, "L/D125", "", ""},
                  {Kind::rename_dir, "L/E120", "L/E132", ""},
                  {Kind::rename_dir, "L/D125", "L/E141", ""},
                  {Kind::create, "L/E141/f181.txt", "", repeat("step 180 of this sequence\n", 4)},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::save, "L/E141/f181.txt", "", repeat("step 215 of this sequence\n", 9)},
                  client(Kind::watch),
                  {Kind::move, "L/E141/f181.txt", "L/E132/f181.txt", ""},
                  client(Kind::process),
                  {Kind::move, "L/E132/f181.txt", "L/E141/f181.txt", ""}}},
        Sequence{
            "SavedThroughATemporaryFileThenItsFolderRenamedAndTheEditHandedBack",
            {{Kind::mkdir, "L/B/D46", "", ""},
             {Kind::rename_dir, "L/B", "L/E120", ""},
             {Kind::rename_dir, "L/E120", "L/E132", ""},
             {Kind::create, "L/E132/D46/f150.txt", "", repeat("step 149 of this sequence\n", 4)},
             {Kind::rename_dir, "L/E132/D46", "L/E132/E156", ""},
             client(Kind::watch),
             client(Kind::process),
             client(Kind::upload),
             {Kind::save, "L/E132/E156/f150.txt", "", repeat("step 223 of this sequence\n", 121)},
             client(Kind::watch),
             {Kind::rename_dir, "L/E132/E156", "L/E132/E254", ""},
             client(Kind::process),
             client(Kind::watch),
             client(Kind::delta)}},
        Sequence{
            "FileAddedThereInLongNamedFoldersThenEditedAndTheFoldersRenamedToShortNames",
            {{Kind::remote_long_name, "R/X", repeat(kEAcute, 128) + "31", ""},
             {Kind::remote_long_name, "R/" + repeat(kEAcute, 128) + "31/Y",
              repeat("\xE5\x90\x8D", 86) + "35", ""},
             client(Kind::delta),
             {Kind::remote_add,
              "R/" + repeat(kEAcute, 128) + "31/" + repeat("\xE5\x90\x8D", 86) + "35/r46.txt", "",
              repeat("step 45 of this sequence\n", 16)},
             {Kind::remote_rename,
              "R/" + repeat(kEAcute, 128) + "31/" + repeat("\xE5\x90\x8D", 86) + "35", "q60", ""},
             {Kind::remote_long_name, "R/" + repeat(kEAcute, 128) + "31/q60",
              repeat(kEAcute, 128) + "120", ""},
             {Kind::remote_modify,
              "R/" + repeat(kEAcute, 128) + "31/" + repeat(kEAcute, 128) + "120/r46.txt", "",
              repeat("step 137 of this sequence\n", 121)},
             {Kind::remote_rename,
              "R/" + repeat(kEAcute, 128) + "31/" + repeat(kEAcute, 128) + "120", "q186", ""},
             {Kind::remote_rename, "R/" + repeat(kEAcute, 128) + "31", "q233", ""}}},
        Sequence{
            "FolderMovedIntoARenamedFolderThenEmptiedThenTheFolderRenamedAgain",
            {{Kind::move_dir, "L/B", "L/A/B", ""},
             {Kind::move, "L/A/B/b1.txt", "L/b1.txt", ""},
             {Kind::rename_dir, "L/A", "L/E41", ""},
             {Kind::mkdir, "L/D48", "", ""},
             {Kind::rename_dir, "L/E41", "L/E55", ""},
             {Kind::mkdir, "L/E55/D139", "", ""},
             client(Kind::watch),
             {Kind::rmdir, "L/E55/B/C", "", ""},
             client(Kind::process),
             client(Kind::watch),
             {Kind::rename_dir, "L/E55", "L/E183", ""},
             {Kind::rmdir, "L/E183/D139", "", ""},
             client(Kind::process),
             {Kind::remote_modify, "R/r1.txt", "", repeat("step 200 of this sequence\n", 16)}}},
        Sequence{
            "EmptiedThereBesideAHeldBackEmptyFileThenEditedThereAndHereBeforeTheDownload",
            {{Kind::remote_long_folder, "R/" + repeat("\xE5\x90\x8D", 86) + "49", "Sub/child49.txt",
              "inside a long-named folder, 49"},
             {Kind::remote_add, "R/" + repeat("\xE5\x90\x8D", 86) + "49/Sub/r143.txt", "", ""},
             {Kind::shared_remote, "S/s1.txt", "", ""},
             client(Kind::delta),
             client(Kind::download),
             {Kind::shared_remote, "S/s1.txt", "", repeat("step 150 of this sequence\n", 36)},
             client(Kind::delta),
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 160 of this sequence\n", 144)},
             client(Kind::download)}},
        Sequence{
            "EmptiedThereAndHereThenEditedHereAroundItsDownloadThenBothSidesWrite",
            {{Kind::shared_remote, "S/s1.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s1.txt", "saves", ""},
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 120 of this sequence\n", 64)},
             client(Kind::download),
             client(Kind::watch),
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 80 of this sequence\n", 26)},
             client(Kind::process),
             client(Kind::upload),
             {Kind::shared_local, "S/s1.txt", "empties", ""},
             {Kind::shared_remote, "S/s1.txt", "", "step 250 of this sequence\n"}}},
        Sequence{"NewFileSavedBeforeItsUploadThenMovedAwayAndBack",
                 {{Kind::create, "L/f84.txt", "", repeat("step 83 of this sequence\n", 25)},
                  {Kind::rename, "L/f84.txt", "L/g86.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::save, "L/g86.txt", "", repeat("step 120 of this sequence\n", 144)},
                  client(Kind::upload),
                  {Kind::move, "L/g86.txt", "L/A/g86.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/A/g86.txt", "L/g86.txt", ""}}},
        Sequence{
            "AddedThereAndMovedIntoALongNamedFolderBeforeItsDownloadThenTheFolderDeleted",
            {{Kind::remote_add, "R/X/Y/r123.txt", "", repeat("step 123 of this sequence\n", 16)},
             {Kind::remote_move, "R/X/Y/r123.txt", "R", ""},
             client(Kind::delta),
             {Kind::remote_long_folder, "R/" + repeat("\xE5\x90\x8D", 86) + "380",
              "Sub/child380.txt", "inside a long-named folder, 380"},
             {Kind::remote_move, "R/r123.txt", "R/" + repeat("\xE5\x90\x8D", 86) + "380", ""},
             client(Kind::download),
             {Kind::remote_delete, "R/" + repeat("\xE5\x90\x8D", 86) + "380", "", ""}}},
        Sequence{"FileMovedOutEditedAndMovedIntoAFolderThenTheFolderRemovedBeforeTheMovesWentUp",
                 {{Kind::mkdir, "L/D55", "", ""},
                  {Kind::create, "L/D55/f233.txt", "", "step 233 of this sequence\n"},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/D55/f233.txt", "L/f233.txt", ""},
                  client(Kind::watch),
                  {Kind::append, "L/f233.txt", "", "appended at step 300\n"},
                  client(Kind::watch),
                  {Kind::move, "L/f233.txt", "L/A/f233.txt", ""},
                  client(Kind::watch),
                  {Kind::rmdir, "L/A", "", ""},
                  client(Kind::process)}},
        Sequence{"FolderMovedIntoAFolderRenamedTwiceThenGivenASubfolderBeforeTheMovesWentUp",
                 {{Kind::mkdir, "L/B/C/D40", "", ""},
                  {Kind::rename_dir, "L/A", "L/E81", ""},
                  {Kind::move_dir, "L/B/C/D40", "L/D40", ""},
                  {Kind::mkdir, "L/E81/D171", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/E81", "L/E180", ""},
                  {Kind::rename_dir, "L/E180/D171", "L/E180/E243", ""},
                  {Kind::rename_dir, "L/E180/E243", "L/E180/E282", ""},
                  {Kind::move_dir, "L/D40", "L/E180/E282/D40", ""},
                  {Kind::mkdir, "L/E180/E282/D40/D316", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{
            "EmptiedHereThenThereThenSentUpAndSavedHere",
            {{Kind::shared_local, "S/s0.txt", "empties", ""},
             client(Kind::watch),
             {Kind::shared_remote, "S/s0.txt", "", ""},
             client(Kind::process),
             client(Kind::upload),
             {Kind::shared_local, "S/s0.txt", "saves", repeat("step 300 of this sequence\n", 96)}}},
        Sequence{
            "EmptiedHereThenThereThenSentUpAndEditedHere",
            {{Kind::shared_local, "S/s2.txt", "empties", ""},
             {Kind::shared_remote, "S/s2.txt", "", ""},
             client(Kind::watch),
             client(Kind::process),
             client(Kind::upload),
             {Kind::shared_local, "S/s2.txt", "edits", repeat("step 300 of this sequence\n", 64)}}},
        Sequence{"NewFileMovedIntoANewFolderBeforeItsCreationWentUpThenMovedBackAfterTheFol"
                 "derRenamed",
                 {{Kind::mkdir, "L/D390", "", ""},
                  {Kind::create, "L/f413.txt", "", ""},
                  {Kind::mkdir, "L/D390/D421", "", ""},
                  client(Kind::watch),
                  {Kind::move, "L/f413.txt", "L/D390/D421/f413.txt", ""},
                  client(Kind::process),
                  {Kind::rename_dir, "L/D390/D421", "L/D390/E443", ""},
                  {Kind::move, "L/D390/E443/f413.txt", "L/f413.txt", ""}}},
        Sequence{"FileMovedIntoARenamedFolderAndBackBeforeTheMoveWentUpThenRenamedWithItsFolder",
                 {{Kind::rename_dir, "L/B", "L/E36", ""},
                  {Kind::move, "L/A/a2.txt", "L/E36/a2.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E36/a2.txt", "L/A/a2.txt", ""},
                  client(Kind::process),
                  {Kind::rename, "L/A/a2.txt", "L/A/g103.txt", ""},
                  {Kind::rename_dir, "L/A", "L/E466", ""}}},
        Sequence{"SavedEmptyHereThenEditedThereAndEmptiedAgainThenAppendedHere",
                 {{Kind::shared_local, "S/s1.txt", "saves", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::shared_remote, "S/s1.txt", "", "step 5 of this sequence\n"},
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended at step 7\n"}}},
        Sequence{"FileMovedIntoARenamedFolderThenItsOldFolderMovedIntoThatFolderUnderANewFolder",
                 {{Kind::mkdir, "L/D130", "", ""},
                  {Kind::mkdir, "L/D130/D153", "", ""},
                  {Kind::create, "L/D130/f223.txt", "", repeat("step 223 of this sequence\n", 81)},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename, "L/D130/f223.txt", "L/D130/g291.txt", ""},
                  {Kind::rename_dir, "L/A", "L/E305", ""},
                  client(Kind::watch),
                  {Kind::move, "L/D130/g291.txt", "L/E305/g291.txt", ""},
                  {Kind::mkdir, "L/D130/D153/D326", "", ""},
                  {Kind::move_dir, "L/E305", "L/D130/D153/D326/E305", ""},
                  {Kind::move_dir, "L/D130/D153", "L/D153", ""},
                  {Kind::move_dir, "L/D130", "L/D153/D326/E305/D130", ""}}},
        Sequence{"EmptiedAndAppendedHereEmptiedThereAppendedAgainThenBothSidesWrite",
                 {{Kind::shared_local, "S/s1.txt", "empties", ""},
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended at step 2\n"},
                  {Kind::shared_remote, "S/s1.txt", "", ""},
                  {Kind::shared_local, "S/s1.txt", "appends to", "appended at step 40\n"},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s1.txt", "saves", "step 60 of this sequence\n"},
                  {Kind::shared_remote, "S/s1.txt", "", "step 70 of this sequence\n"}}},
        Sequence{
            "EmptiedAndAppendedHereEmptiedThereSavedBeforeTheDownloadThenBothSidesWrite",
            {{Kind::shared_local, "S/s1.txt", "empties", ""},
             {Kind::shared_local, "S/s1.txt", "appends to", "appended at step 2\n"},
             {Kind::shared_remote, "S/s1.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s1.txt", "saves", repeat("step 50 of this sequence\n", 9)},
             client(Kind::download),
             {Kind::shared_local, "S/s1.txt", "saves", "step 60 of this sequence\n"},
             {Kind::shared_remote, "S/s1.txt", "", "step 70 of this sequence\n"}}},
        Sequence{"EditedAndEmptiedThereEmptiedHereThenEditedThereBeforeARunThenAppendedHere",
                 {{Kind::shared_remote, "S/s0.txt", "", repeat("step 1 of this sequence\n", 84)},
                  {Kind::shared_remote, "S/s0.txt", "", ""},
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  {Kind::shared_remote, "S/s0.txt", "", repeat("step 4 of this sequence\n", 51)},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "appends to", "appended at step 6\n"}}},
        Sequence{"FileMovedIntoANewFolderOfARenamedFolderThenItsOldFolderRenamedBeforeTheMo"
                 "veWentUp",
                 {{Kind::mkdir, "L/D", "", ""},
                  {Kind::mkdir, "L/P", "", ""},
                  {Kind::create, "L/P/g.txt", "", repeat("step 3 of this sequence\n", 81)},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename_dir, "L/D", "L/D2", ""},
                  {Kind::mkdir, "L/D2/N", "", ""},
                  {Kind::move, "L/P/g.txt", "L/D2/N/g.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/P", "L/P2", ""},
                  client(Kind::watch)}},
        Sequence{"FileDeletedAfterItsUploadThenItsFolderRenamedWhileAStaleUploadOfItWaited",
                 {{Kind::mkdir, "L/D70", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/D70", "L/E123", ""},
                  {Kind::create, "L/E123/f128.txt", "", repeat("step 4 of this sequence\n", 81)},
                  {Kind::rename, "L/E123/f128.txt", "L/E123/g141.txt", ""},
                  {Kind::create, "L/E123/f146.txt", "", repeat("step 6 of this sequence\n", 16)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::remove, "L/E123/g141.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::upload),
                  {Kind::remove, "L/E123/f146.txt", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E123", "L/E214", ""},
                  client(Kind::upload),
                  client(Kind::delta)}},
        Sequence{"FileMovedIntoAFolderAndBackBeforeTheMoveWentUpThenDeletedWithThatFolder",
                 {{Kind::mkdir, "L/D1722", "", ""},
                  {Kind::create, "L/f1740.txt", "", repeat("step 2 of this sequence\n", 9)},
                  {Kind::rename_dir, "L/D1722", "L/E1792", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/f1740.txt", "L/E1792/f1740.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E1792/f1740.txt", "L/f1740.txt", ""},
                  client(Kind::process),
                  {Kind::remove, "L/f1740.txt", "", ""},
                  {Kind::rmdir, "L/E1792", "", ""}}},
        Sequence{"NewFileMovedIntoARenamedFolderAndBackWhileItsUploadWaitedThenRenamed",
                 {{Kind::rename_dir, "L/A", "L/E104", ""},
                  {Kind::create, "L/f118.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/f118.txt", "L/E104/f118.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E104", "L/E132", ""},
                  client(Kind::process),
                  {Kind::move, "L/E132/f118.txt", "L/f118.txt", ""},
                  client(Kind::upload),
                  {Kind::rename, "L/f118.txt", "L/g161.txt", ""}}},
        Sequence{"NewFileMovedIntoAFolderAndBackWhileItsUploadWaitedThenRenamed",
                 {{Kind::create, "L/f7.txt", "", repeat("step 1 of this sequence\n", 3)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/f7.txt", "L/A/f7.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/A/f7.txt", "L/f7.txt", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename, "L/f7.txt", "L/g9.txt", ""}}},
        Sequence{
            "MovedThereIntoALongNamedFolderAndBackBetweenTwoRuns",
            {{Kind::remote_long_name, "R/X", repeat(kEAcute, 128) + "89", ""},
             {Kind::remote_add, "R/" + repeat(kEAcute, 128) + "89/Y/r106.txt", "",
              repeat("r106 ", 20) + "end\n"},
             {Kind::remote_move, "R/" + repeat(kEAcute, 128) + "89/Y/r106.txt", "R", ""},
             client(Kind::delta),
             client(Kind::download),
             {Kind::remote_long_folder, "R/" + repeat("\xE5\x90\x8D", 86) + "145",
              "Sub/child145.txt", "inside a long-named folder, 145"},
             client(Kind::watch),
             {Kind::remote_move, "R/r106.txt", "R/" + repeat("\xE5\x90\x8D", 86) + "145/Sub", ""},
             client(Kind::delta),
             {Kind::remote_move, "R/" + repeat("\xE5\x90\x8D", 86) + "145/Sub/r106.txt", "R", ""},
             client(Kind::watch),
             client(Kind::delta),
             client(Kind::download)}},
        Sequence{
            "MovedThereIntoALongNamedFolderAndBackThenTheRemovalTakenBeforeTheDownload",
            {{Kind::remote_add, "R/r106.txt", "", repeat("r106 ", 20) + "end\n"},
             client(Kind::delta),
             client(Kind::download),
             {Kind::remote_long_folder, "R/" + repeat("\xE5\x90\x8D", 86) + "145",
              "Sub/child145.txt", "inside a long-named folder, 145"},
             client(Kind::watch),
             {Kind::remote_move, "R/r106.txt", "R/" + repeat("\xE5\x90\x8D", 86) + "145/Sub", ""},
             client(Kind::delta),
             {Kind::remote_move, "R/" + repeat("\xE5\x90\x8D", 86) + "145/Sub/r106.txt", "R", ""},
             client(Kind::watch),
             client(Kind::delta),
             client(Kind::process),
             client(Kind::download)}},
        Sequence{"FolderRenamedThereToANameTheDiskRefusesAndBackBetweenTwoRuns",
                 {{Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 128) + "7", ""},
                  client(Kind::delta),
                  {Kind::remote_rename, "R/X/" + repeat(kEAcute, 128) + "7", "Y", ""},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download)}},
        Sequence{"FileMovedIntoARenamedFolderAndBackThenThatFolderMovedBeforeTheMoveWentUp",
                 {{Kind::rename_dir, "L/B", "L/E36", ""},
                  {Kind::move, "L/A/a2.txt", "L/E36/a2.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E36/a2.txt", "L/A/a2.txt", ""},
                  {Kind::move_dir, "L/E36", "L/A/E36", ""},
                  client(Kind::process),
                  {Kind::rename, "L/A/a2.txt", "L/A/g103.txt", ""}}},
        Sequence{"NewFileMovedIntoAFolderAndBackAfterTheUploadWorkerFoundItGone",
                 {{Kind::mkdir, "L/D417", "", ""},
                  {Kind::move_dir, "L/B/C", "L/D417/E623", ""},
                  {Kind::mkdir, "L/D417/E623/E712", "", ""},
                  {Kind::create, "L/D417/f863.txt", "", repeat("step 11 of this sequence\n", 16)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/D417/f863.txt", "L/D417/E623/E712/f863.txt", ""},
                  {Kind::rename_dir, "L/D417/E623", "L/D417/E910", ""},
                  client(Kind::upload),
                  {Kind::move, "L/D417/E910/E712/f863.txt", "L/D417/f863.txt", ""}}},
        Sequence{
            "FolderRenamedThereTwiceAndEditedWhileANewFileWasSavedEmptyAndDeleted",
            {{Kind::remote_rename, "R/X", "q172", ""},
             client(Kind::delta),
             client(Kind::upload),
             {Kind::remote_modify, "R/q172/x1.txt", "", repeat("step 204 of this sequence\n", 9)},
             client(Kind::watch),
             {Kind::remote_rename, "R/q172", "q239", ""},
             {Kind::create, "L/f259.txt", "", repeat("step 258 of this sequence\n", 4)},
             client(Kind::delta),
             client(Kind::download),
             {Kind::save, "L/f259.txt", "", ""},
             client(Kind::watch),
             {Kind::remove, "L/f259.txt", "", ""},
             client(Kind::process)}},
        Sequence{"FileMovedIntoANewFolderThenThatFolderMovedIntoAFolderRenamedTwiceAndBack",
                 {{Kind::create, "L/f456.txt", "", repeat("step 455 of this sequence\n", 100)},
                  {Kind::mkdir, "L/D501", "", ""},
                  {Kind::rename_dir, "L/D501", "L/E533", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/f456.txt", "L/E533/f456.txt", ""},
                  client(Kind::watch),
                  {Kind::mkdir, "L/D635", "", ""},
                  {Kind::move_dir, "L/E533", "L/D635/E533", ""},
                  {Kind::rename_dir, "L/D635", "L/E648", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E648", "L/E677", ""},
                  client(Kind::process),
                  {Kind::move_dir, "L/E677/E533", "L/E533", ""}}},
        Sequence{"NewFileSwappedForALinkAfterItsUpload",
                 {{Kind::create, "L/f73.txt", "", repeat("step 1 of this sequence\n", 100)},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::link_file, "L/f73.txt", "", ""},
                  client(Kind::upload)}},
        Sequence{"FolderSwappedForALinkWhileTheEchoOfItsFilesEditWaits",
                 {{Kind::save, "L/B/C/c1.txt", "", repeat("step 1 of this sequence\n", 9)},
                  {Kind::rename_dir, "L/B/C", "L/B/E44", ""},
                  {Kind::rename_dir, "L/B", "L/E101", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::link_dir, "L/E101", "", ""}}},
        // The move's handling looks for what was made in the folder before
        // the move: never behind the link the folder has become since.
        Sequence{"FolderRenamedAndSwappedForALinkBeforeItsMoveIsHandled",
                 {{Kind::rename_dir, "L/B", "L/E1", ""},
                  client(Kind::watch),
                  {Kind::link_dir, "L/E1", "", ""},
                  client(Kind::process)}},
        Sequence{
            "EmptiedAndEditedHereThenEmptiedThereThenSavedHere",
            {{Kind::shared_local, "S/s1.txt", "empties", ""},
             {Kind::shared_local, "S/s1.txt", "edits", repeat("step 2 of this sequence\n", 64)},
             {Kind::shared_remote, "S/s1.txt", "", ""},
             {Kind::shared_local, "S/s1.txt", "saves", repeat("step 4 of this sequence\n", 81)}}},
        Sequence{"FolderMadeAndDeletedThereInsideLongNamedFoldersThenThoseRenamedShort",
                 made_and_deleted_inside_long_named_folders()},
        Sequence{"RenamedFolderSwappedForALinkWhileTheCreationsInItWait",
                 {{Kind::mkdir, "L/B/C/D28", "", ""},
                  {Kind::create, "L/B/C/D28/f30.txt", "", repeat("step 2 of this sequence\n", 25)},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B", "L/E43", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  {Kind::link_dir, "L/E43", "", ""}}},
        Sequence{"NewFolderRenamedTwiceThenSwappedForALink",
                 {{Kind::mkdir, "L/D230", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/D230", "L/E279", ""},
                  {Kind::rename_dir, "L/E279", "L/E285", ""},
                  {Kind::mkdir, "L/E285/D296", "", ""},
                  client(Kind::watch),
                  {Kind::link_dir, "L/E285", "", ""}}},
        Sequence{"FolderSwappedForALinkWhileAFolderMadeInItThereWaits",
                 {{Kind::remote_mkdir, "R/M118", "", ""},
                  {Kind::remote_mkdir, "R/M118/M202", "", ""},
                  client(Kind::delta),
                  {Kind::remote_mkdir, "R/M118/M202/M294", "", ""},
                  {Kind::link_dir, "R/M118", "", ""},
                  client(Kind::delta)}},
        Sequence{
            "FolderSwappedForALinkWhileAnEditThereOfAFileInItWaits",
            {{Kind::remote_modify, "R/X/Y/y1.txt", "", repeat("step 1 of this sequence\n", 25)},
             {Kind::link_dir, "R/X", "", ""},
             client(Kind::delta)}},
        Sequence{"FileMovedThereIntoAFolderSwappedForALinkHere",
                 {{Kind::remote_mkdir, "R/M25", "", ""},
                  {Kind::remote_add, "R/X/r41.txt", "", repeat("step 2 of this sequence\n", 25)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_move, "R/X/r41.txt", "R/M25", ""},
                  {Kind::link_dir, "R/M25", "", ""}}},
        Sequence{"FileMovedThereOutOfAFolderSwappedForALinkHere",
                 {{Kind::remote_rename, "R/X/Y", "q64", ""},
                  client(Kind::delta),
                  {Kind::remote_move, "R/X/q64/y1.txt", "R", ""},
                  {Kind::link_dir, "R/X/q64", "", ""},
                  client(Kind::delta)}},
        Sequence{
            "EmptiedAndSavedHereThenEmptiedThereThenAppendedHereBeforeTheDownload",
            {{Kind::shared_local, "S/s2.txt", "empties", ""},
             {Kind::shared_local, "S/s2.txt", "saves", repeat("step 2 of this sequence\n", 144)},
             {Kind::shared_remote, "S/s2.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s2.txt", "appends to", "appended at step 5"}}},
        // The other device renames a file, or moves it out, while the user
        // renames its folder here: before the watcher reports that rename,
        // or with its report queued.  The file follows the service where
        // the user's folder took it.
        Sequence{"FileRenamedThereInAFolderRenamedHereBeforeItsReport",
                 {{Kind::cross_rename, "X/F2/xe.txt", "x37.txt", ""},
                  {Kind::cross_rename_dir, "X/F2", "X/G42", ""},
                  client(Kind::delta)}},
        Sequence{"FileRenamedAndMovedThereOutOfAFolderRenamedHereBeforeItsReport",
                 {{Kind::cross_rename_dir, "X/F1", "X/G59", ""},
                  {Kind::cross_rename, "X/F1/xc.txt", "x60.txt", ""},
                  {Kind::cross_move_out, "X/F1/x60.txt", "", ""},
                  client(Kind::delta)}},
        Sequence{"FileMovedThereOutOfAFolderRenamedHereWhileItsRenameIsQueued",
                 {{Kind::cross_rename_dir, "X/F1", "X/G5", ""},
                  client(Kind::watch),
                  {Kind::cross_move_out, "X/F1/Sub/xd.txt", "", ""},
                  client(Kind::delta)}},
        // The other device moves a file out of a folder the user deletes
        // here: the file lives on at its new place, whether the run meets
        // the deletion before the watcher reports it, queued, or sent.
        Sequence{"FileMovedThereOutOfAFolderDeletedHereBeforeItsReport",
                 {{Kind::cross_rmdir, "X/F0", "", ""},
                  {Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  client(Kind::delta)}},
        Sequence{"FileMovedThereOutOfAFolderDeletedHereWhileItsDeletionIsQueued",
                 {{Kind::cross_rmdir, "X/F0", "", ""},
                  client(Kind::watch),
                  {Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  client(Kind::delta)}},
        Sequence{"FileMovedThereOutOfAFolderDeletedHereThenTheDeletionSent",
                 {{Kind::cross_rmdir, "X/F1", "", ""},
                  {Kind::cross_move_out, "X/F1/Sub/xd.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta)}},
        // The other device adds a file to a folder the user renames here
        // again before the watcher reports it: the file comes down into the
        // folder under its new name, and the old one is not made again.
        Sequence{"FileAddedThereToAFolderRenamedHereBeforeItsReport",
                 {{Kind::cross_rename_dir, "X/F1/Sub", "X/F1/G16", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_add, "X/F1/G16/n84.txt", "", "added there, 84"},
                  {Kind::cross_rename_dir, "X/F1/G16", "X/F1/G88", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download)}},
        // The other device empties a file, the user empties it too before
        // it comes down, then the other device edits it and a run meets
        // the user's emptying: the copy of that meeting is no copy of the
        // conflict that follows.
        Sequence{"EmptiedThereAndHereThenEditedThereAndMetThenBothEdit",
                 {{Kind::shared_remote, "S/s0.txt", "", ""},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 there, 625 ", 44)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::shared_remote, "S/s0.txt", "", repeat("s0 there, 416 ", 29)},
                  {Kind::shared_local, "S/s0.txt", "saves", repeat("s0 here!, 416 ", 29)}}},
        // A folder the other device made comes down, and the user deletes
        // or renames it before the watcher ever saw it: it goes from the
        // service too (the renamed one goes up as new).
        Sequence{"FolderMadeThereDeletedHereBeforeTheWatcherSawIt",
                 {{Kind::cross_mkdir, "X/N117", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/N117", "", ""}}},
        // Two runs before the watcher's next look: the folder's rename is
        // still on its way, and the folder is no removal.
        Sequence{"FolderMadeThereRenamedHereBeforeTwoRunsWithoutALook",
                 {{Kind::cross_mkdir, "X/N936", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/N936", "X/G947", ""},
                  {Kind::cross_mkdir, "X/N936/N948", "", ""},
                  client(Kind::delta),
                  client(Kind::delta)}},
        // The watcher's look between reports the renamed folder at its new
        // place, and the second run comes before that report is taken up.
        Sequence{"FolderMadeThereRenamedHereThenReportedAtItsNewPlaceBetweenTwoRuns",
                 {{Kind::cross_mkdir, "X/N936", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/N936", "X/G947", ""},
                  {Kind::cross_mkdir, "X/N936/N948", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::delta)}},
        // A file brought down where the watcher had seen no file, deleted
        // before its next look.
        Sequence{"FileMovedThereOutOfAFolderDeletedHereThenDeletedHereBeforeTheWatcherSawIt",
                 {{Kind::cross_rmdir, "X/F1", "", ""},
                  {Kind::cross_move_out, "X/F1/xc.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rm, "X/Out/xc.txt", "", ""}}},
        // A file the client moved following the service, deleted where it
        // put it before the watcher's next look: the watcher reports the
        // file gone from its old place.
        Sequence{"FileMovedThereDeletedHereBeforeTheWatcherSawItThenRenamedThere",
                 {{Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/xa.txt", "x62.txt", ""},
                  {Kind::cross_rm, "X/Out/xa.txt", "", ""}}},
        // Renamed there and deleted here, then moved there and the move
        // listed before the watcher's look.
        Sequence{"FileRenamedThereDeletedHereBeforeTheWatcherSawItThenMovedThereAndListed",
                 {{Kind::cross_rename, "X/F0/xa.txt", "x5.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_rm, "X/F0/x5.txt", "", ""},
                  {Kind::cross_move_out, "X/F0/x5.txt", "", ""},
                  client(Kind::delta)}},
        // Brought down after an edit there, deleted here before the
        // watcher's look, and renamed there: the note of the file the
        // watcher has not seen follows its records to the new name.
        Sequence{"FileEditedThereBroughtDownDeletedHereBeforeTheWatcherSawItThenRenamedThere",
                 {{Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  {Kind::cross_edit, "X/Out/xa.txt", "", "xa, edited there"},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/xa.txt", "x62.txt", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  {Kind::cross_rm, "X/Out/xa.txt", "", ""}}},
        // Brought down, then renamed there to a name the disk refuses: the
        // client takes the file off here, and the service keeps it.
        Sequence{"FileBroughtDownThenRenamedThereToANameTheDiskRefuses",
                 {{Kind::remote_add, "R/r28.txt", "", "r28, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_long_name, "R/r28.txt", repeat(kEAcute, 128) + "29", ""},
                  client(Kind::delta)}},
        // Moved there out of a folder, which the user then deletes here,
        // and deleted here where the client put it before the watcher saw
        // it there.
        Sequence{"FileMovedThereDeletedHereWithTheFolderItLeftBeforeTheWatcherSawIt",
                 {{Kind::cross_move_out, "X/F2/xe.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/F2", "", ""},
                  {Kind::cross_rm, "X/Out/xe.txt", "", ""},
                  {Kind::cross_rename, "X/Out/xe.txt", "x136.txt", ""}}},
        // Moved and edited there: the client moves the file and takes its
        // old version off for the new one, whose download waits through
        // runs and looks.
        Sequence{"FileMovedAndEditedThereWhileItsDownloadWaitsThroughRuns",
                 {{Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  {Kind::cross_edit, "X/Out/xa.txt", "", "xa, edited there"},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::process)}},
        // Edited there and deleted here, the new version brought down
        // after the deletion was reported, then renamed there.
        Sequence{"FileEditedThereDeletedHereThenBroughtDownAndRenamedThere",
                 {{Kind::cross_add, "X/n91.txt", "", "n91, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::cross_edit, "X/n91.txt", "", "n91, edited there"},
                  {Kind::cross_rm, "X/n91.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download),
                  {Kind::cross_rename, "X/n91.txt", "x217.txt", ""}}},
        // Deleted here and then its folder before the watcher's look,
        // while the other device moves it out of that folder: the watcher
        // reports the folder's removal alone, and the file lives on.
        Sequence{"FileDeletedHereWithItsFolderWhileMovedOutThere",
                 {{Kind::cross_rm, "X/F1/Sub/xd.txt", "", ""},
                  {Kind::cross_rmdir, "X/F1/Sub", "", ""},
                  {Kind::cross_move_out, "X/F1/Sub/xd.txt", "", ""},
                  {Kind::cross_rename, "X/Out/xd.txt", "x46.txt", ""}}},
        // Deleted here where the watcher saw it, moved there, then its
        // folder deleted here before the watcher's look: the watcher
        // reports the folder alone, and the file's record is elsewhere.
        Sequence{"FileDeletedHereAndMovedThereThenItsFolderDeletedHere",
                 {{Kind::cross_move_out, "X/F0/xb.txt", "", ""},
                  {Kind::cross_rm, "X/F0/xb.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/F0", "", ""},
                  {Kind::cross_rename, "X/Out/xb.txt", "x177.txt", ""}}},
        // Renamed there with a new version, then moved out there; brought
        // down, then its folder renamed here before the watcher saw the
        // file: the watcher finds the old name gone and the file in the
        // renamed folder, which is no deletion.
        Sequence{"FileRenamedAndEditedThereBroughtDownThenItsFolderRenamedHere",
                 {{Kind::cross_rename_dir, "X/F0", "X/G115", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_edit, "X/G115/xa.txt", "", "xa, edited there"},
                  {Kind::cross_rename, "X/G115/xa.txt", "x160.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_move_out, "X/G115/x160.txt", "", ""},
                  client(Kind::download),
                  {Kind::cross_rename_dir, "X/G115", "X/G192", ""}}},
        // Added and moved there before a run, the folder it was added to
        // deleted here: the file never came down, and nothing of it was
        // deleted here.
        Sequence{"FileAddedAndMovedThereThenTheFolderItWasAddedToDeletedHere",
                 {{Kind::cross_add, "X/F1/n106.txt", "", "n106, added there"},
                  {Kind::cross_move_out, "X/F1/n106.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/F1", "", ""}}},
        // The same with the rename applied before the watcher's look.
        Sequence{"FileMovedThereDeletedHereBeforeTheWatcherSawItThenRenamedThereAndListed",
                 {{Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/xa.txt", "x62.txt", ""},
                  {Kind::cross_rm, "X/Out/xa.txt", "", ""},
                  client(Kind::delta)}},
        // Emptied here twice, each time while the other device wrote it:
        // the second empty version is kept already.
        Sequence{"FileEmptiedHereTwiceWhileEditedThereKeepsOneCopy",
                 {{Kind::shared_remote, "S/s1.txt", "", ""},
                  {Kind::shared_remote, "S/s1.txt", "", "s1, edited there"},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s1.txt", "empties", ""},
                  client(Kind::download),
                  {Kind::shared_local, "S/s1.txt", "empties", ""},
                  {Kind::shared_remote, "S/s1.txt", "", "s1, edited there again"}}},
        // Made there, then its folder and itself renamed here before the
        // watcher saw it, the watcher's look before the next run.
        Sequence{"FolderMadeThereRenamedHereWithItsFolderBeforeTheWatcherSawIt",
                 {{Kind::cross_mkdir, "X/F1/N88", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/F1", "X/G111", ""},
                  {Kind::cross_rename_dir, "X/G111/N88", "X/G111/G121", ""},
                  client(Kind::watch),
                  client(Kind::delta)}},
        // The same, deleted at last: the note of it follows its folder's
        // move when that is sent.
        Sequence{"FolderMadeThereRenamedHereWithItsFolderThenDeletedBeforeTheWatcherSawIt",
                 {{Kind::cross_mkdir, "X/F1/N88", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/F1", "X/G111", ""},
                  {Kind::cross_rename_dir, "X/G111/N88", "X/G111/G121", ""},
                  {Kind::cross_rename_dir, "X/G111", "X/G188", ""},
                  {Kind::cross_rmdir, "X/G188/G121", "", ""}}},
        // A file brought down, moved there, deleted here before the watcher
        // saw it, and its old folder renamed here before the run that lists
        // the move: the user's deletion wins.
        Sequence{"FileBroughtDownMovedThereDeletedHereThenItsOldFolderRenamedHere",
                 {{Kind::cross_add, "X/F1/n58.txt", "", "n58, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_move_out, "X/F1/n58.txt", "", ""},
                  {Kind::cross_rm, "X/F1/n58.txt", "", ""},
                  {Kind::cross_rename_dir, "X/F1", "X/G137", ""},
                  client(Kind::delta)}},
        // Edited there, deleted here, then renamed there: the download of
        // the new version puts the file back before the run that lists the
        // rename, which the queued removal (dropped, as the file stands
        // there again) must not hold off.
        Sequence{"FileEditedThereDeletedHereThenRenamedThereAfterItsDownload",
                 {{Kind::cross_add, "X/Out/n81.txt", "", "n81, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::cross_edit, "X/Out/n81.txt", "", "n81, edited there"},
                  client(Kind::delta),
                  {Kind::cross_rm, "X/Out/n81.txt", "", ""},
                  {Kind::cross_rename, "X/Out/n81.txt", "x273.txt", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::delta)}},
        // Emptied here while written there, the file's download keeps the
        // empty write as a copy; saved here, then emptied there: a second
        // meeting, whose copy holds the save.
        Sequence{"EmptiedHereBeforeTheDownloadThenSavedHereAndEmptiedThere",
                 {{Kind::shared_remote, "S/s2.txt", "", ""},
                  {Kind::shared_remote, "S/s2.txt", "", "s2, written there"},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s2.txt", "empties", ""},
                  client(Kind::download),
                  {Kind::shared_local, "S/s2.txt", "saves", "s2, saved here"},
                  {Kind::shared_remote, "S/s2.txt", "", ""}}},
        // A file moved out of a folder here and renamed there; the folder
        // is renamed here, so the rename waits.  The user's move goes up,
        // then the folder is deleted: the waiting rename must not take the
        // file back into the deleted folder and so make it again.
        Sequence{"FileMovedHereRenamedThereWhileItsFolderWasRenamedThenDeletedHere",
                 {{Kind::cross_move_here, "X/F1/Sub/xd.txt", "X/h37.txt", ""},
                  {Kind::cross_rename, "X/F1/Sub/xd.txt", "x51.txt", ""},
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/F1/Sub", "X/F1/G63", ""},
                  {Kind::cross_edit, "X/F1/Sub/x51.txt", "", "x51, edited there"},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/F1", "", ""},
                  client(Kind::process),
                  client(Kind::delta)}},
        // The same with the folder renamed before the move and its parent
        // renamed and deleted after it.
        Sequence{"FileMovedOutOfARenamedFolderRenamedThereThenTheFolderAboveRenamedAndDeleted",
                 {{Kind::cross_rename_dir, "X/F1/Sub", "X/F1/G47", ""},
                  {Kind::cross_move_here, "X/F1/G47/xd.txt", "X/h55.txt", ""},
                  {Kind::cross_rename, "X/F1/Sub/xd.txt", "x56.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/F1", "X/G67", ""},
                  client(Kind::watch),
                  {Kind::cross_rmdir, "X/G67", "", ""},
                  client(Kind::process),
                  client(Kind::delta)}},
        // A file moved there out of a folder the user then swapped for a
        // link: the folder's removal goes up, and the file, out of it
        // already on the service, lives on and comes down at its new place
        // (the folder behind the link holds a file of the same name).
        Sequence{"FileMovedThereOutOfAFolderThenSwappedForALink",
                 {{Kind::remote_rename, "R/X/Y", "q256", ""},
                  {Kind::remote_add, "R/X/q256/r258.txt", "", "r258, added there"},
                  {Kind::remote_add, "R/r345.txt", "", "r345, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_move, "R/X/q256/r258.txt", "R", ""},
                  {Kind::link_dir, "R/X/q256", "", ""},
                  {Kind::link_file, "R/r345.txt", "", ""},
                  client(Kind::delta)}},
        // A file moved here while edited there: the edit comes down to the
        // old place and the user's file goes up as one of its own, which
        // the other device moves out and the user then deletes.
        Sequence{"FileMovedHereEditedThereThenMovedOutThereAndDeletedHere",
                 {{Kind::cross_move_here, "X/F0/xa.txt", "X/F0/h35.txt", ""},
                  {Kind::cross_edit, "X/F0/xa.txt", "", "xa, edited there"},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::cross_move_out, "X/F0/h35.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rm, "X/Out/h35.txt", "", ""}}},
        // A file moved on through folders here, saved through a temporary
        // file (a new number) and moved back before the change processor
        // took its last move; then moved into a new folder and its folder
        // renamed before the watcher looked.  The record stays with the
        // file at the place it came back to, which the watcher never saw:
        // the file's leaving it must still go up.
        Sequence{"FileSavedAndMovedBackBeforeItsMoveWentUpThenMovedOnUnseen",
                 {{Kind::move, "L/B/b1.txt", "L/A/b1.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B", "L/E85", ""},
                  {Kind::move, "L/A/b1.txt", "L/E85/b1.txt", ""},
                  client(Kind::watch),
                  {Kind::save, "L/E85/b1.txt", "", "b1, saved through a temporary file"},
                  {Kind::move, "L/E85/b1.txt", "L/A/b1.txt", ""},
                  {Kind::mkdir, "L/A/D155", "", ""},
                  client(Kind::process),
                  {Kind::move, "L/A/b1.txt", "L/A/D155/b1.txt", ""},
                  {Kind::rename_dir, "L/A", "L/E272", ""}}},
        // Emptied and saved here while the other device emptied it too;
        // the run keeps the save as a copy, the user writes again before
        // the download (which keeps that write as a second copy), then
        // appends to what came down: the append is the file, each write
        // that met the empty version one copy.
        Sequence{"SavedHereWhileEmptiedThereThenWrittenAroundTheDownload",
                 {{Kind::shared_local, "S/s0.txt", "empties", ""},
                  {Kind::shared_local, "S/s0.txt", "saves", "s0, saved here"},
                  {Kind::shared_remote, "S/s0.txt", "", ""},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "edits", "s0, edited here"},
                  client(Kind::download),
                  {Kind::shared_local, "S/s0.txt", "appends to", ", appended here"}}},
        // Emptied on both sides, then written there twice before a run:
        // the file holds the version recorded before, so the user's
        // emptying is no change to keep.
        Sequence{"EmptiedOnBothSidesThenWrittenThereTwiceBeforeARun",
                 {{Kind::shared_remote, "S/s0.txt", "", ""},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "empties", ""},
                  client(Kind::watch),
                  {Kind::shared_remote, "S/s0.txt", "", ""},
                  {Kind::shared_remote, "S/s0.txt", "", "s0, written there"},
                  {Kind::shared_remote, "S/s0.txt", "", "s0, written there again"},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s0.txt", "saves", "s0, saved here"}}},
        // Moved there out of a folder the user renamed, deleted in it here,
        // and the folder renamed again and deleted before the watcher
        // looked: it lives on where the other device moved it.
        Sequence{"FileMovedThereDeletedHereThenItsFolderRenamedAndDeleted",
                 {{Kind::cross_rename, "X/F0/xb.txt", "x56.txt", ""},
                  {Kind::cross_rename_dir, "X/F0", "X/G63", ""},
                  {Kind::cross_move_out, "X/F0/x56.txt", "", ""},
                  {Kind::cross_rm, "X/G63/xb.txt", "", ""},
                  {Kind::cross_rename_dir, "X/G63", "X/G177", ""},
                  {Kind::cross_rmdir, "X/G177", "", ""}}},
        // Deleted here while edited there: the download brings the file
        // back before the queued removal is taken up (and dropped, the file
        // standing there again).  Deleted again before the watcher saw it,
        // and its folder renamed: the second deletion goes up.
        Sequence{"FileDeletedHereEditedThereBroughtBackThenDeletedAgainInARenamedFolder",
                 {{Kind::cross_rm, "X/F0/xb.txt", "", ""},
                  {Kind::cross_edit, "X/F0/xb.txt", "", "xb, edited there"},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::delta),
                  client(Kind::process),
                  {Kind::cross_rm, "X/F0/xb.txt", "", ""},
                  {Kind::cross_rename_dir, "X/F0", "X/G250", ""}}},
        // A folder made in a folder renamed before its move went up goes up
        // from the renamed folder's walk, never seen by the watcher; deleted
        // before its next look, then its folder renamed and moved: it is not
        // made again, and its removal goes up.
        Sequence{"FolderMadeInAFolderSentUpByItsWalkThenDeletedBeforeTheWatcherSawIt",
                 {{Kind::move_dir, "L/B/C", "L/C", ""},
                  {Kind::rename_dir, "L/C", "L/E20", ""},
                  {Kind::rename_dir, "L/E20", "L/E58", ""},
                  {Kind::rename_dir, "L/E58", "L/E81", ""},
                  {Kind::mkdir, "L/E81/D102", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E81", "L/E164", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  {Kind::mkdir, "L/E164/D102/D202", "", ""},
                  client(Kind::process),
                  {Kind::rmdir, "L/E164/D102/D202", "", ""},
                  {Kind::rename_dir, "L/E164/D102", "L/E164/E284", ""},
                  {Kind::move_dir, "L/E164/E284", "L/E284", ""}}},
        // A folder brought down and deleted here before the watcher saw it,
        // its file renamed and moved out of it there: the removal of the
        // folder goes up alone, and the file lives on where it was moved.
        Sequence{"FolderBroughtDownDeletedHereWhileItsFileWasMovedOutThere",
                 {{Kind::cross_mkdir, "X/Out/N139", "", ""},
                  {Kind::cross_add, "X/Out/N139/n152.txt", "", "n152, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rmdir, "X/Out/N139", "", ""},
                  {Kind::cross_rename, "X/Out/N139/n152.txt", "x253.txt", ""},
                  {Kind::cross_move_out, "X/Out/N139/x253.txt", "", ""}}},
        // A new file moved on twice before the watcher looked: its creation
        // waits for that look, which reports the move; sent up from there,
        // then moved back here, it is the same file, never a second one.
        Sequence{"NewFileMovedAwayBeforeItsCreationWentUpThenMovedBack",
                 {{Kind::create, "L/f11.txt", "", ""},
                  client(Kind::watch),
                  {Kind::mkdir, "L/D51", "", ""},
                  {Kind::move, "L/f11.txt", "L/B/f11.txt", ""},
                  client(Kind::process),
                  {Kind::move, "L/B/f11.txt", "L/D51/f11.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/D51/f11.txt", "L/f11.txt", ""},
                  client(Kind::delta),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::upload),
                  {Kind::save, "L/f11.txt", "", "f11, saved here"},
                  client(Kind::process),
                  client(Kind::delta)}},
        // The same, emptied on the way: the watcher reports the edit at the
        // new place before the move, which is then the removal of the old
        // place, and that takes the waiting creation away too.
        Sequence{"NewFileMovedAwayAndEmptiedBeforeItsCreationWentUpThenMovedBack",
                 {{Kind::create, "L/f11.txt", "", ""},
                  client(Kind::watch),
                  {Kind::mkdir, "L/D51", "", ""},
                  {Kind::move, "L/f11.txt", "L/B/f11.txt", ""},
                  {Kind::truncate, "L/B/f11.txt", "", ""},
                  client(Kind::process),
                  {Kind::move, "L/B/f11.txt", "L/D51/f11.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/D51/f11.txt", "L/f11.txt", ""},
                  client(Kind::delta),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::upload),
                  {Kind::save, "L/f11.txt", "", "f11, saved here"},
                  client(Kind::process),
                  client(Kind::delta)}},
        // Made there in a folder and moved out of it before a run: the run
        // makes the folder and moves the file's records out.  Its download
        // is given up (edited there meanwhile); the user deletes the
        // folder.  The file was never placed: nothing of it is deleted.
        Sequence{"FileMovedThereOutOfAFolderDeletedHereWhileItsDownloadWasGivenUp",
                 {{Kind::cross_mkdir, "X/Out/N75", "", ""},
                  {Kind::cross_add, "X/Out/N75/n94.txt", "", "n94, added there"},
                  {Kind::cross_move_out, "X/Out/N75/n94.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_edit, "X/Out/n94.txt", "", "n94, edited there"},
                  {Kind::cross_rmdir, "X/Out/N75", "", ""},
                  client(Kind::download)}},
        // Moved and edited there, the new version still to come down, then
        // deleted here and renamed there: the move waits for the download,
        // which brings the file back (its removal then goes), and follows.
        Sequence{"FileEditedThereDeletedHereThenRenamedThereBeforeItsDownload",
                 {{Kind::cross_move_out, "X/F1/xc.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_edit, "X/Out/xc.txt", "", "xc, edited there"},
                  {Kind::cross_rename, "X/Out/xc.txt", "x194.txt", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_rm, "X/Out/x194.txt", "", ""},
                  client(Kind::watch),
                  {Kind::cross_rename, "X/Out/x194.txt", "x253.txt", ""},
                  client(Kind::delta),
                  client(Kind::download)}},
        // Brought down, then edited there twice: the second download is
        // given up (the service holds a newer version still).  The watcher
        // then sees the file for the first time, holding the version synced
        // before: no edit of the user's, and nothing goes up.
        Sequence{"FileBroughtDownThenSeenWhileItsNewerVersionsDownloadIsGivenUp",
                 {{Kind::remote_mkdir, "R/M137", "", ""},
                  {Kind::remote_add, "R/M137/r167.txt", "", "r167, added there"},
                  client(Kind::delta),
                  {Kind::remote_rename, "R/M137", "q212", ""},
                  client(Kind::download),
                  {Kind::remote_modify, "R/q212/r167.txt", "", "r167, edited there"},
                  client(Kind::delta),
                  {Kind::remote_modify, "R/q212/r167.txt", "", "r167, edited there again"},
                  {Kind::remote_rename, "R/q212/r167.txt", "q244", ""},
                  client(Kind::download),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::remote_modify, "R/q212/q244.txt", "", "r167, edited there again"}}},
        // Emptied there, saved here, the save sent up, then emptied here: the
        // empty file is the user's last write, not the version synced before
        // the other device's (that note is left from before the save).
        Sequence{"EmptiedThereSavedHereThenEmptiedHereAfterTheSaveWentUp",
                 {{Kind::shared_local, "S/s2.txt", "empties", ""},
                  {Kind::shared_remote, "S/s2.txt", "", "s2, written there"},
                  client(Kind::delta),
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::watch),
                  {Kind::shared_remote, "S/s0.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::shared_local, "S/s0.txt", "saves", "s0, saved here"},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::shared_local, "S/s0.txt", "empties", ""}}},
        Sequence{"FileDeletedHereRenamedThereThenItsFolderRenamedHere",
                 {{Kind::cross_add, "X/F0/n27.txt", "", "n27, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::cross_rm, "X/F0/n27.txt", "", ""},
                  {Kind::cross_rename, "X/F0/n27.txt", "x220.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/F0", "X/G223", ""}}},
        Sequence{"FileAddedThereToAFolderRenamedHereTwiceBeforeItsMoveWentUp",
                 {{Kind::cross_rename_dir, "X/F0", "X/G54", ""},
                  {Kind::cross_rename_dir, "X/G54", "X/G107", ""},
                  {Kind::cross_rm, "X/G107/xa.txt", "", ""},
                  {Kind::cross_rename_dir, "X/G107", "X/G141", ""},
                  client(Kind::watch),
                  {Kind::cross_rm, "X/G141/xb.txt", "", ""},
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/G141", "X/G176", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_rename_dir, "X/G176", "X/G266", ""},
                  {Kind::cross_add, "X/G176/n278.txt", "", "n278, added there"}}},
        Sequence{"FileMovedThereThenMovedHereWhileRenamedThere",
                 {{Kind::cross_move_out, "X/F2/xe.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_move_here, "X/Out/xe.txt", "X/Out/h94.txt", ""},
                  {Kind::cross_rename, "X/Out/xe.txt", "x95.txt", ""},
                  client(Kind::delta)}},
        Sequence{"FileMovedThereAndMovedHereBeforeTheWatcherSawItThenEditedThere",
                 {{Kind::cross_rename_dir, "X/F1", "X/G9", ""},
                  {Kind::cross_rename_dir, "X/G9", "X/G66", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_add, "X/G66/n105.txt", "", "n105, added there"},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/G66/n105.txt", "x139.txt", ""},
                  client(Kind::download),
                  {Kind::cross_move_out, "X/G66/x139.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_move_here, "X/Out/x139.txt", "X/Out/h246.txt", ""},
                  {Kind::cross_edit, "X/Out/x139.txt", "", "n105, edited there"}}},
        Sequence{"FileMovedHereInAFolderRenamedHereWhileMovedOutThereThenTheFolderDeleted",
                 {{Kind::cross_rename_dir, "X/F0", "X/G22", ""},
                  {Kind::cross_move_here, "X/G22/xa.txt", "X/G22/h32.txt", ""},
                  {Kind::cross_rename_dir, "X/G22", "X/G42", ""},
                  {Kind::cross_move_out, "X/F0/xa.txt", "", ""},
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/G42", "X/G80", ""},
                  {Kind::cross_rmdir, "X/G80", "", ""}}},
        Sequence{"FileMovedHereAndReportedWhileRenamedThere",
                 {{Kind::cross_add, "X/n120.txt", "", "n120, added there"},
                  client(Kind::delta),
                  {Kind::cross_move_out, "X/n120.txt", "", ""},
                  client(Kind::download),
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_move_here, "X/Out/n120.txt", "X/Out/h227.txt", ""},
                  client(Kind::watch),
                  {Kind::cross_rename, "X/Out/n120.txt", "x234.txt", ""},
                  client(Kind::delta)}},
        Sequence{"FileRenamedThereMovedHereThenEditedThereBeforeTheWatcherSawIt",
                 {{Kind::cross_add, "X/n142.txt", "", "n142, added there"},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rename, "X/n142.txt", "x201.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_move_here, "X/x201.txt", "X/h227.txt", ""},
                  {Kind::cross_edit, "X/x201.txt", "", "n142, edited there"},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::cross_move_out, "X/h227.txt", "", ""}}},
        Sequence{"FileRenamedThereMovedHereThenMovedOutRenamedAndEditedThere",
                 {{Kind::cross_add, "X/n113.txt", "", "n113, added there"},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/n113.txt", "x134.txt", ""},
                  client(Kind::download),
                  client(Kind::delta),
                  {Kind::cross_move_here, "X/x134.txt", "X/h171.txt", ""},
                  {Kind::cross_move_out, "X/x134.txt", "", ""},
                  {Kind::cross_rename, "X/Out/x134.txt", "x173.txt", ""},
                  {Kind::cross_edit, "X/Out/x173.txt", "", "n113, edited there"},
                  client(Kind::delta),
                  client(Kind::download)}},
        Sequence{"FileMovedHereIntoARenamedFolderMovedAgainWhileMovedOutThere",
                 {{Kind::cross_add, "X/F1/n80.txt", "", "n80, added there"},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/F0", "X/G119", ""},
                  client(Kind::download),
                  {Kind::cross_move_here, "X/F1/n80.txt", "X/G119/h175.txt", ""},
                  {Kind::cross_rename_dir, "X/G119", "X/G178", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_move_here, "X/G178/h175.txt", "X/G178/h203.txt", ""},
                  {Kind::cross_move_out, "X/G178/h175.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/G178", "X/G225", ""}}},
        Sequence{"FolderMovedIntoARenamedFolderThenALinkPutInItsPlace",
                 {{Kind::mkdir, "L/B/C/D131", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::mkdir, "L/B/D206", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B", "L/E216", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  {Kind::move_dir, "L/E216/C/D131", "L/E216/D206/D131", ""},
                  client(Kind::process),
                  {Kind::rename_dir, "L/E216/D206", "L/E216/E257", ""},
                  client(Kind::watch),
                  {Kind::link_dir, "L/E216/E257", "", ""}}},
        Sequence{"FileMovedHereWhileEditedThereAndBroughtDown",
                 {{Kind::cross_move_here, "X/F1/xc.txt", "X/F1/h201.txt", ""},
                  {Kind::cross_edit, "X/F1/xc.txt", "", "xc, edited there"},
                  client(Kind::delta),
                  client(Kind::download)}},
        Sequence{"FolderMadeThereRenamedHereThriceWhileItsFileWasRenamedThere",
                 {{Kind::cross_mkdir, "X/Out/N188", "", ""},
                  {Kind::cross_add, "X/Out/N188/n202.txt", "", "n202, added there"},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/Out/N188", "X/Out/G226", ""},
                  {Kind::cross_rename_dir, "X/Out/G226", "X/Out/G228", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/Out/G228", "X/Out/G240", ""},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/N188/n202.txt", "x281.txt", ""}}},
        Sequence{"FileMovedHereWhileEditedThereThenTheEditDeletedHereAndTheMovedOneEditedThere",
                 {{Kind::cross_move_out, "X/F0/xb.txt", "", ""},
                  client(Kind::delta),
                  {Kind::cross_move_here, "X/Out/xb.txt", "X/Out/h82.txt", ""},
                  {Kind::cross_edit, "X/Out/xb.txt", "", "xb, edited there"},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::cross_rm, "X/Out/xb.txt", "", ""},
                  {Kind::cross_edit, "X/Out/h82.txt", "", "h82, edited there"}}},
        Sequence{"FileMovedOutOfAFolderHereThenTheFolderDeletedWhileMovedOutThere",
                 {{Kind::cross_rename_dir, "X/F2", "X/G56", ""},
                  client(Kind::watch),
                  {Kind::cross_move_here, "X/G56/xe.txt", "X/Out/h123.txt", ""},
                  client(Kind::process),
                  {Kind::cross_rmdir, "X/G56", "", ""},
                  {Kind::cross_move_out, "X/G56/xe.txt", "", ""}}},
        Sequence{"FolderMadeThereRenamedHereThriceAndProcessedWhileItsFileWasRenamedThere",
                 {{Kind::cross_mkdir, "X/Out/N188", "", ""},
                  {Kind::cross_add, "X/Out/N188/n202.txt", "", "n202, added there"},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/Out/N188", "X/Out/G226", ""},
                  {Kind::cross_rename_dir, "X/Out/G226", "X/Out/G228", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_rename_dir, "X/Out/G228", "X/Out/G240", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/N188/n202.txt", "x281.txt", ""}}},
        Sequence{"FileMovedOutThereFromAFolderRenamedHereBeforeItsMoveWentUp",
                 {{Kind::cross_rename_dir, "X/F1/Sub", "X/F1/G62", ""},
                  {Kind::cross_mkdir, "X/F1/Sub/N71", "", ""},
                  {Kind::cross_mkdir, "X/F1/Sub/N71/N84", "", ""},
                  {Kind::cross_add, "X/F1/Sub/N71/N84/n88.txt", "", "n88, added there"},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::process),
                  client(Kind::download),
                  {Kind::cross_rename_dir, "X/F1/G62/N71", "X/F1/G62/G133", ""},
                  {Kind::cross_move_out, "X/F1/G62/N71/N84/n88.txt", "", ""},
                  {Kind::cross_rename, "X/Out/n88.txt", "x198.txt", ""}}},
        Sequence{"FileMovedOutOfAFolderHereAndDeletedThenTheFolderDeletedWhileMovedOutThere",
                 {{Kind::cross_rename_dir, "X/F2", "X/G56", ""},
                  client(Kind::watch),
                  {Kind::cross_move_here, "X/G56/xe.txt", "X/Out/h123.txt", ""},
                  {Kind::cross_rm, "X/Out/h123.txt", "", ""},
                  client(Kind::process),
                  {Kind::cross_rmdir, "X/G56", "", ""},
                  {Kind::cross_move_out, "X/G56/xe.txt", "", ""}}},
        Sequence{"FileEditedThenMovedThroughFoldersRenamedAndMovedHere",
                 {{Kind::edit, "L/A/a1.txt", "", "a1, edited here"},
                  {Kind::rename_dir, "L/A", "L/E20", ""},
                  {Kind::move, "L/E20/a1.txt", "L/B/C/a1.txt", ""},
                  {Kind::move_dir, "L/B", "L/E20/B", ""},
                  {Kind::rename_dir, "L/E20/B/C", "L/E20/B/E39", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E20/B/E39/a1.txt", "L/E20/a1.txt", ""},
                  client(Kind::process),
                  {Kind::rename_dir, "L/E20/B", "L/E20/E60", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E20/a1.txt", "L/E20/E60/E39/a1.txt", ""}}},
        Sequence{"FileMovedHereAndReportedWhileEditedAndMovedOutThere",
                 {{Kind::cross_rename, "X/F2/xe.txt", "x3.txt", ""},
                  {Kind::cross_rename_dir, "X/F2", "X/G15", ""},
                  client(Kind::watch),
                  {Kind::cross_rename, "X/F2/x3.txt", "x41.txt", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/G15", "X/G132", ""},
                  {Kind::cross_rename_dir, "X/G132", "X/G137", ""},
                  {Kind::cross_rename_dir, "X/G137", "X/G140", ""},
                  {Kind::cross_move_here, "X/G140/x41.txt", "X/G140/h156.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_move_here, "X/G140/h156.txt", "X/G140/h165.txt", ""},
                  client(Kind::watch),
                  {Kind::cross_edit, "X/G140/h156.txt", "", "xe, edited there"},
                  {Kind::cross_move_out, "X/G140/h156.txt", "", ""},
                  client(Kind::delta),
                  client(Kind::download)}},
        Sequence{"FileMovedHereAndReportedWhileEditedThereBroughtDownThenMovedOutThere",
                 {{Kind::cross_rename, "X/F2/xe.txt", "x3.txt", ""},
                  {Kind::cross_rename_dir, "X/F2", "X/G15", ""},
                  client(Kind::watch),
                  {Kind::cross_rename, "X/F2/x3.txt", "x41.txt", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/G15", "X/G132", ""},
                  {Kind::cross_rename_dir, "X/G132", "X/G137", ""},
                  {Kind::cross_rename_dir, "X/G137", "X/G140", ""},
                  {Kind::cross_move_here, "X/G140/x41.txt", "X/G140/h156.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::cross_move_here, "X/G140/h156.txt", "X/G140/h165.txt", ""},
                  client(Kind::watch),
                  {Kind::cross_edit, "X/G140/h156.txt", "", "xe, edited there"},
                  client(Kind::delta),
                  {Kind::cross_move_out, "X/G140/h156.txt", "", ""},
                  client(Kind::download),
                  client(Kind::delta)}},
        // The user moves a file out of a folder while the other device edits
        // it; the newer version comes down to the old place, and the user
        // renames the folder before the move goes up (the watcher reporting
        // that rename after the move's turn, or before it): the move took
        // the service's item, newer version and all, to where the user put
        // the older one, which never went up.  The newer version stays in
        // the renamed folder; the user's file goes up as a file of its own.
        Sequence{"FileMovedHereWhileEditedThereBroughtDownThenItsFolderRenamedHere",
                 {{Kind::cross_move_here, "X/F0/xa.txt", "X/Out/h30.txt", ""},
                  {Kind::cross_edit, "X/F0/xa.txt", "", repeat("step 79 of this sequence\n", 36)},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rename_dir, "X/F0", "X/G122", ""},
                  client(Kind::process)}},
        // The user deletes a file the other device edits; the edit comes
        // down to its place before the deletion goes up, and a second edit
        // is recorded after that: the file standing there no longer held
        // what its record held, and the deletion went up, taking both
        // edits to the service's trash while the sync folder kept the
        // first.
        Sequence{"FileDeletedHereWhileEditedThereTwiceTheFirstEditBroughtDownFirst",
                 {{Kind::cross_add, "X/Out/n211.txt", "", repeat("added there, 211 ", 76)},
                  client(Kind::delta),
                  {Kind::cross_rename, "X/Out/n211.txt", "x318.txt", ""},
                  client(Kind::download),
                  {Kind::cross_rename, "X/Out/x318.txt", "x344.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_edit, "X/Out/x344.txt", "", repeat("edited there, 359 ", 14)},
                  client(Kind::watch),
                  client(Kind::delta),
                  {Kind::cross_rm, "X/Out/x344.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  {Kind::cross_edit, "X/Out/x344.txt", "", repeat("edited there, 385 ", 37)},
                  client(Kind::watch),
                  client(Kind::delta)}},
        // A file moved here while the other device edited it at its old
        // place: the move went up as a file of its own (the newer version
        // stays there), then the user deleted the moved file and the other
        // device moved the user's upload: the deletion takes it there.
        // A folder made, renamed and moved twice before its creation went
        // up, the folder it went into renamed meanwhile, then moved again
        // into a folder of that renamed one.
        Sequence{"FolderMadeAndMovedTwiceBeforeItWentUpThenMovedIntoARenamedFolder",
                 {{Kind::mkdir, "L/B/C/D9", "", ""},
                  {Kind::move_dir, "L/B/C", "L/C", ""},
                  {Kind::rename_dir, "L/C/D9", "L/C/E103", ""},
                  {Kind::rename_dir, "L/C/E103", "L/C/E105", ""},
                  {Kind::move_dir, "L/C/E105", "L/E105", ""},
                  {Kind::mkdir, "L/C/D191", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/C", "L/E203", ""},
                  client(Kind::process),
                  {Kind::create, "L/E105/f224.txt", "", repeat("made here, 224 ", 111)},
                  client(Kind::watch),
                  {Kind::move_dir, "L/E105", "L/E203/D191/E105", ""},
                  client(Kind::process),
                  client(Kind::delta)}},
        // A folder made, then moved from a renamed folder into a new folder
        // of another renamed folder.
        Sequence{"FolderMovedFromARenamedFolderIntoANewFolderOfAnotherRenamedOne",
                 {{Kind::mkdir, "L/B/C/D13", "", ""},
                  {Kind::mkdir, "L/A/D115", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/A", "L/E137", ""},
                  {Kind::create, "L/B/C/D13/f142.txt", "", repeat("made here, 142 ", 210)},
                  client(Kind::process),
                  {Kind::rename_dir, "L/B", "L/E156", ""},
                  {Kind::move_dir, "L/E156/C/D13", "L/E137/D115/D13", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/E137/D115", "L/E137/E252", ""}}},
        Sequence{"FileMovedHereWhileEditedThereThenDeletedHereAndMovedThere",
                 {{Kind::cross_add, "X/n243.txt", "", repeat("added there, 243 ", 99)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_move_here, "X/n243.txt", "X/h333.txt", ""},
                  {Kind::cross_edit, "X/n243.txt", "", repeat("edited there, 333 ", 24)},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::cross_rm, "X/h333.txt", "", ""},
                  {Kind::cross_move_out, "X/h333.txt", "", ""}}},
        // The same, with the folder of the old place deleted here (before
        // or after the watcher saw the newer version placed there): the
        // evidence that the moved file is the version before went with the
        // folder, and the move took the newer version to where the user
        // had put the older one.
        Sequence{"FileMovedHereWhileEditedThereBroughtDownThenItsFolderDeletedHere",
                 {{Kind::cross_move_here, "X/F0/xa.txt", "X/Out/h30.txt", ""},
                  {Kind::cross_edit, "X/F0/xa.txt", "", repeat("step 79 of this sequence\n", 36)},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rmdir, "X/F0", "", ""},
                  client(Kind::process)}},
        Sequence{"FileMovedHereWhileEditedThereBroughtDownAndSeenThenItsFolderDeletedHere",
                 {{Kind::cross_move_here, "X/F0/xa.txt", "X/Out/h30.txt", ""},
                  {Kind::cross_edit, "X/F0/xa.txt", "", repeat("step 79 of this sequence\n", 36)},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::cross_rmdir, "X/F0", "", ""},
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{"FileMovedHereWhileEditedThereBroughtDownThenItsFolderRenamedHereAndReported",
                 {{Kind::cross_move_here, "X/F0/xa.txt", "X/Out/h30.txt", ""},
                  {Kind::cross_edit, "X/F0/xa.txt", "", repeat("step 79 of this sequence\n", 36)},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::cross_rename_dir, "X/F0", "X/G122", ""},
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{"FolderMadeThereInAFolderRenamedHereThenRenamedBeforeTheWatcherSawIt",
                 {{Kind::cross_mkdir, "X/F0/N97", "", ""},
                  {Kind::cross_rename_dir, "X/F0", "X/G104", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/G104/N97", "X/G104/G150", ""}}},
        // A file whose previous version the client took off for the
        // download of the next, placed before the watcher looked, is then
        // swapped for a link: the note of the client's own removal was
        // left over and took the user's for it, and the file's queued
        // change waited for good.
        Sequence{"FileEditedThereTwiceThenSwappedForALinkAfterBothCameDown",
                 {{Kind::remote_move, "R/X/Y/y1.txt", "R", ""},
                  {Kind::remote_modify, "R/y1.txt", "", repeat("y1 there 100 ", 8)},
                  client(Kind::delta),
                  client(Kind::download),
                  client(Kind::watch),
                  {Kind::remote_modify, "R/y1.txt", "", repeat("y1 there 650 ", 50)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::link_file, "R/y1.txt", "", ""}}},
        // The user's file, sent up from where it had come back after the
        // watcher's last look, is deleted before the next look: its
        // removal goes up all the same.
        Sequence{"FileSentFromWhereItCameBackThenDeletedBeforeTheWatcherSawIt",
                 {{Kind::rename, "L/B/b1.txt", "L/B/g22.txt", ""},
                  {Kind::rename_dir, "L/B", "L/E24", ""},
                  {Kind::mkdir, "L/E24/D50", "", ""},
                  {Kind::rename, "L/E24/g22.txt", "L/E24/g56.txt", ""},
                  {Kind::save, "L/E24/g56.txt", "", repeat("saved 225 ", 22)},
                  {Kind::move, "L/E24/g56.txt", "L/g56.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/g56.txt", "L/E24/D50/g56.txt", ""},
                  {Kind::save, "L/E24/D50/g56.txt", "", repeat("saved 1225 ", 111)},
                  client(Kind::watch),
                  {Kind::move, "L/E24/D50/g56.txt", "L/g56.txt", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::remove, "L/g56.txt", "", ""}}},
        // The other device moves a file out of a folder the user renamed
        // here, renames it and edits it: the move waits for the user's
        // rename to go up, and brings the new version when it applies.
        Sequence{"FileMovedRenamedAndEditedThereOutOfAFolderRenamedHere",
                 {{Kind::cross_rename_dir, "X/F1", "X/G84", ""},
                  {Kind::cross_move_out, "X/F1/xc.txt", "", ""},
                  {Kind::cross_rename, "X/Out/xc.txt", "x111.txt", ""},
                  {Kind::cross_edit, "X/Out/x111.txt", "", repeat("edited there 3761 ", 200)},
                  client(Kind::delta)}},
        // Folders the other device made come down, and the user renames
        // or deletes them before the watcher saw them, while a file in
        // them is still to come down: renamed, they go up as their move
        // and the file follows; deleted, the file is not made again there.
        Sequence{"FoldersMadeThereRenamedHereBeforeTheWatcherSawThemWhileAFileInThemWaits",
                 {{Kind::cross_mkdir, "X/N329", "", ""},
                  {Kind::cross_mkdir, "X/N329/N433", "", ""},
                  {Kind::cross_add, "X/N329/N433/n434.txt", "", "added there, 434"},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/N329", "X/G469", ""},
                  client(Kind::delta)}},
        Sequence{"FolderMadeThereDeletedHereBeforeTheWatcherSawItWhileAFileInItWaits",
                 {{Kind::cross_mkdir, "X/Out/N677", "", ""},
                  {Kind::cross_add, "X/Out/N677/n726.txt", "", "added there, 726"},
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/Out/N677", "", ""},
                  client(Kind::download)}},
        // A long-named folder the other device renamed comes down, then
        // its subfolder is renamed there while the user swaps the folder
        // for a link here: the file in the subfolder, still to come down,
        // is not placed behind the link, nor is its folder made there.
        Sequence{"SubfolderRenamedThereInAFolderSwappedForALinkHereWhileAFileInItWaits",
                 renamed_in_a_folder_swapped_for_a_link()},
        // A folder the other device made comes down, and the user renames
        // it and deletes it before the watcher saw it: the end-of-run folder
        // pass does not make it again, and it goes from the service too.
        Sequence{"FolderMadeThereRenamedAndDeletedHereBeforeTheWatcherSawIt",
                 {{Kind::cross_mkdir, "X/N137", "", ""},
                  {Kind::writer, "W/Plans/Dir\\y/k178.txt", "", "written by the writer, 178"},
                  client(Kind::watch),
                  client(Kind::delta),
                  client(Kind::process),
                  {Kind::remote_mkdir, "R/M202", "", ""},
                  {Kind::cross_rename_dir, "X/N137", "X/G205", ""},
                  {Kind::cross_rmdir, "X/G205", "", ""}}},
        Sequence{"FolderMovedIntoAMovedFolderThenThatFolderMovedBackAndRenamed",
                 {{Kind::move_dir, "L/B/C", "L/C", ""},
                  {Kind::rename_dir, "L/C", "L/E13", ""},
                  {Kind::move_dir, "L/E13", "L/B/E13", ""},
                  {Kind::mkdir, "L/B/D127", "", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/B/D127", "L/D127", ""},
                  {Kind::create, "L/B/E13/f147.txt", "", repeat("step 146 of this sequence\n", 64)},
                  client(Kind::watch),
                  {Kind::move_dir, "L/B/E13", "L/D127/E13", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move_dir, "L/D127", "L/B/D127", ""},
                  {Kind::rename_dir, "L/B/D127", "L/B/E296", ""}}},
        Sequence{"RenamedThereToALongNameThenMovedIntoAFolderInALongNamedFolder",
                 {{Kind::remote_long_name, "R/X/Y", repeat(kEAcute, 128) + "1", ""},
                  {Kind::remote_mkdir, "R/X/" + repeat(kEAcute, 128) + "1/M43", "", ""},
                  {Kind::remote_rename, "R/X/" + repeat(kEAcute, 128) + "1/M43", "q53", ""},
                  {Kind::remote_long_name, "R/X/x1.txt", repeat(kEAcute, 128) + "50", ""},
                  {Kind::remote_move, "R/X/" + repeat(kEAcute, 128) + "50",
                   "R/X/" + repeat(kEAcute, 128) + "1/q53", ""}}},
        Sequence{
            "EmptiedAndAppendedHereEmptiedThereThenSavedHereAndEditedThere",
            {{Kind::shared_local, "S/s2.txt", "empties", ""},
             {Kind::shared_local, "S/s2.txt", "appends to", "appended at step 12"},
             {Kind::shared_remote, "S/s2.txt", "", ""},
             client(Kind::delta),
             {Kind::shared_local, "S/s2.txt", "saves", repeat("step 47 of this sequence\n", 36)},
             {Kind::shared_remote, "S/s2.txt", "", repeat("step 108 of this sequence\n", 121)}}},
        Sequence{
            "EmptiedHereTwiceThenEditedThereThreeTimes",
            {{Kind::shared_local, "S/s2.txt", "saves", ""},
             client(Kind::watch),
             {Kind::shared_local, "S/s2.txt", "empties", ""},
             client(Kind::process),
             client(Kind::upload),
             {Kind::shared_remote, "S/s2.txt", "", repeat("step 40 of this sequence\n", 121)},
             client(Kind::delta),
             {Kind::shared_remote, "S/s2.txt", "", repeat("step 44 of this sequence\n", 25)},
             {Kind::shared_remote, "S/s2.txt", "", repeat("step 48 of this sequence\n", 121)}}},
        // A file emptied here, that emptying sent up, then edited there:
        // the watcher's late report of the emptying made a conflict copy.
        Sequence{"EmptiedHereAfterAnEditThenEditedThere",
                 {{Kind::shared_local, "S/s1.txt", "edits", repeat("s1, edited here ", 14)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::shared_local, "S/s1.txt", "empties", ""},
                  client(Kind::upload),
                  {Kind::shared_remote, "S/s1.txt", "", repeat("s1, edited there ", 94)},
                  client(Kind::delta)}},
        // A file edited here, then moved into a folder and back while its
        // edit waited for the upload worker, the move into the folder sent
        // before the worker's turn: the worker found the file at its old
        // place with no record there and sent it up as new, and the move
        // back then met that copy ("a1 (1)", then "a1 (1) (1)").
        Sequence{"EditedThenMovedIntoAFolderAndBackBeforeItsUpload",
                 {{Kind::edit, "L/A/a1.txt", "", repeat("a1, edited here ", 20)},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/A/a1.txt", "L/B/a1.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/B/a1.txt", "L/A/a1.txt", ""},
                  client(Kind::watch),
                  client(Kind::upload)}},
        // Moved, renamed and edited there: the client moves the file and
        // takes its old version off for the new one, whose downloads fail
        // as the file is edited there again and again.  Once they were
        // given up, the file missing here was taken for removed by the
        // user, and its removal went up.
        Sequence{"FileMovedAndRenamedThereThenEditedThereWhileEachDownloadFails",
                 {{Kind::cross_move_out, "X/F0/xb.txt", "", ""},
                  {Kind::cross_rename, "X/Out/xb.txt", "x188.txt", ""},
                  {Kind::cross_rename, "X/Out/x188.txt", "x244.txt", ""},
                  {Kind::cross_edit, "X/Out/x244.txt", "", repeat("x244, edited there ", 68)},
                  {Kind::cross_rename, "X/Out/x244.txt", "x267.txt", ""},
                  client(Kind::delta),
                  {Kind::cross_edit, "X/Out/x267.txt", "", repeat("x267, edited there ", 13)},
                  client(Kind::download),
                  client(Kind::delta),
                  {Kind::cross_edit, "X/Out/x267.txt", "", repeat("x267, again there ", 14)},
                  client(Kind::download)}},
        Sequence{"FileMovedThereIntoAFolderOnceLongNamedAndBack",
                 {{Kind::remote_long_name, "R/X", repeat(kEAcute, 128) + "89", ""},
                  {Kind::remote_mkdir, "R/" + repeat(kEAcute, 128) + "89/M144", "", ""},
                  {Kind::remote_rename, "R/" + repeat(kEAcute, 128) + "89", "q181", ""},
                  {Kind::remote_rename, "R/q181/M144", "q219", ""},
                  {Kind::remote_modify, "R/r1.txt", "", repeat("r1 there 5 ", 38)},
                  client(Kind::delta),
                  {Kind::remote_move, "R/r1.txt", "R/q181/q219", ""},
                  client(Kind::download),
                  client(Kind::delta),
                  {Kind::remote_modify, "R/q181/q219/r1.txt", "", repeat("r1 there 10 ", 20)},
                  client(Kind::watch),
                  {Kind::remote_move, "R/q181/q219/r1.txt", "R", ""},
                  client(Kind::delta)}},
        Sequence{"FileMovedOutOfAFolderThenDeletedWhileMovedThere",
                 {{Kind::cross_move_here, "X/F2/xe.txt", "X/Out/h48.txt", ""},
                  {Kind::cross_move_here, "X/Out/h48.txt", "X/Out/h61.txt", ""},
                  {Kind::cross_rmdir, "X/F2", "", ""},
                  {Kind::cross_move_out, "X/F2/xe.txt", "", ""}}},
        Sequence{"FileMovedBackAndForthInRenamedFoldersBetweenLooks",
                 {{Kind::rename_dir, "L/B/C", "L/B/E18", ""},
                  {Kind::create, "L/B/E18/f34.txt", "", repeat("f34 ", 12)},
                  client(Kind::watch),
                  {Kind::mkdir, "L/B/D59", "", ""},
                  client(Kind::process),
                  {Kind::mkdir, "L/B/D59/D68", "", ""},
                  client(Kind::upload),
                  {Kind::rename_dir, "L/B/D59", "L/B/E77", ""},
                  {Kind::move_dir, "L/B/E18", "L/B/E77/D68/E18", ""},
                  {Kind::rename_dir, "L/B/E77", "L/B/E88", ""},
                  {Kind::rename_dir, "L/B/E88", "L/B/E91", ""},
                  {Kind::rename_dir, "L/B/E91", "L/B/E114", ""},
                  {Kind::move, "L/B/E114/D68/E18/f34.txt", "L/f34.txt", ""},
                  {Kind::rename_dir, "L/B/E114/D68", "L/B/E114/E244", ""},
                  client(Kind::watch),
                  {Kind::move, "L/f34.txt", "L/B/E114/E244/E18/f34.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/B/E114/E244/E18/f34.txt", "L/f34.txt", ""},
                  client(Kind::process),
                  {Kind::move, "L/f34.txt", "L/B/E114/E244/E18/f34.txt", ""}}},
        Sequence{"FileMovedThereIntoAFolderSwappedForALinkHereBeforeItCameDown",
                 {{Kind::remote_add, "R/r98.txt", "", repeat("r98 ", 20)},
                  client(Kind::delta),
                  {Kind::remote_mkdir, "R/X/M146", "", ""},
                  {Kind::remote_move, "R/r98.txt", "R/X/M146", ""},
                  {Kind::link_dir, "R/X", "", ""},
                  client(Kind::download)}},
        Sequence{"FolderMadeInAFolderWhoseRenameStillWaits",
                 {{Kind::rename_dir, "L/B", "L/E37", ""},
                  {Kind::create, "L/E37/C/f40.txt", "", repeat("f40 ", 20)},
                  {Kind::mkdir, "L/D226", "", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/E37", "L/D226/E37", ""},
                  client(Kind::delta),
                  {Kind::rename_dir, "L/D226", "L/E257", ""},
                  client(Kind::watch),
                  {Kind::mkdir, "L/E257/E37/D282", "", ""},
                  {Kind::rename_dir, "L/E257/E37", "L/E257/E291", ""}}},
        Sequence{"FileMovedThereOutOfAFolderRenamedHereBeforeTheWatcherLooked",
                 {{Kind::cross_edit, "X/F1/xc.txt", "", repeat("xc ", 40)},
                  {Kind::remote_modify, "R/X/Y/y1.txt", "", repeat("y1 ", 40)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::remote_rename, "R/X/Y/y1.txt", "q95", ""},
                  {Kind::cross_rename_dir, "X/F1", "X/G109", ""},
                  client(Kind::delta),
                  {Kind::cross_move_out, "X/F1/xc.txt", "", ""},
                  {Kind::cross_rename, "X/Out/xc.txt", "x150.txt", ""},
                  {Kind::mkdir, "L/D152", "", ""}}},
        // The download puts back the newer version of a file the user
        // removed, and the removal's note is dropped; the other device then
        // renames the file.
        Sequence{"FileRemovedHereComesBackNewerThenRenamedThere",
                 {{Kind::cross_edit, "X/F0/xa.txt", "", repeat("xa ", 40)},
                  client(Kind::delta),
                  client(Kind::watch),
                  {Kind::cross_rm, "X/F0/xa.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  {Kind::cross_edit, "X/F0/xa.txt", "", repeat("xa again ", 40)},
                  {Kind::cross_rename, "X/F0/xa.txt", "x99.txt", ""}}},
        // The user moves an edited file away and back before the change
        // processor takes the move, then away again before the watcher's
        // next look, and deletes it there.
        Sequence{"EditedFileMovedAwayAndBackAndAwayThenDeleted",
                 {{Kind::edit, "L/A/a1.txt", "", repeat("a1 ", 40)},
                  {Kind::move, "L/A/a1.txt", "L/a1.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/a1.txt", "L/A/a1.txt", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::move, "L/A/a1.txt", "L/a1.txt", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::remove, "L/a1.txt", "", ""}}},
        // A new file whose creation waits among the parked events after its
        // folders were renamed goes up with its folder, and the user then
        // puts a link in its place.
        Sequence{"NewFileInRenamedNewFoldersSwappedForALinkAfterItWentUp",
                 {{Kind::rename_dir, "L/A", "L/E91", ""},
                  {Kind::mkdir, "L/E91/D96", "", ""},
                  {Kind::rename_dir, "L/E91", "L/E120", ""},
                  {Kind::mkdir, "L/D158", "", ""},
                  {Kind::rename_dir, "L/E120", "L/E189", ""},
                  {Kind::move_dir, "L/E189", "L/D158/E189", ""},
                  {Kind::create, "L/D158/E189/D96/f211.txt", "", repeat("f211 ", 20)},
                  {Kind::rename, "L/D158/E189/D96/f211.txt", "L/D158/E189/D96/g229.txt", ""},
                  {Kind::rename_dir, "L/D158/E189/D96", "L/D158/E189/E230", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/D158/E189/E230", "L/D158/E189/E244", ""},
                  {Kind::rename_dir, "L/D158", "L/E258", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::link_file, "L/E258/E189/E244/g229.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::delta)}},
        // A new folder moved into a renamed one and back before the
        // watcher's next look, the change processor between.
        Sequence{"NewFolderMovedAwayAndBackBeforeTheWatcherLooked",
                 {{Kind::rename_dir, "L/B", "L/E7", ""},
                  {Kind::mkdir, "L/D240", "", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/D240", "L/E7/D240", ""},
                  client(Kind::process),
                  {Kind::move_dir, "L/E7/D240", "L/D240", ""}}},
        // The same with a new folder in the new folder, moved into a synced
        // one and back, a delta run between.
        Sequence{"NewFoldersMovedIntoAnotherAndBackBeforeTheWatcherLooked",
                 {{Kind::mkdir, "L/D240", "", ""},
                  {Kind::mkdir, "L/D240/D241", "", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/D240", "L/B/D240", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::move_dir, "L/B/D240", "L/D240", ""},
                  client(Kind::process)}},
        // A folder brought down, renamed and removed by the user before the
        // change processor took its rename (seen as a new folder): the
        // creation waiting for the watcher's next look must not keep the
        // removal of the folder brought down from going up.
        Sequence{"DownloadedFolderRenamedThenRemovedBeforeTheProcessorTookIt",
                 {{Kind::cross_mkdir, "X/Out/N239", "", ""},
                  client(Kind::delta),
                  {Kind::cross_rename_dir, "X/Out/N239", "X/Out/G272", ""},
                  client(Kind::watch),
                  {Kind::cross_rmdir, "X/Out/G272", "", ""},
                  client(Kind::process)}},
        // With files in them: none of them went up either.
        Sequence{"NewFoldersWithFilesMovedIntoAnotherAndBackBeforeTheWatcherLooked",
                 {{Kind::mkdir, "L/D240", "", ""},
                  {Kind::create, "L/D240/n1.txt", "", "n1 here"},
                  {Kind::mkdir, "L/D240/D241", "", ""},
                  {Kind::create, "L/D240/D241/n2.txt", "", "n2 here"},
                  client(Kind::watch),
                  {Kind::move_dir, "L/D240", "L/B/D240", ""},
                  client(Kind::process),
                  {Kind::move_dir, "L/B/D240", "L/D240", ""}}},
        // The client follows the other device's move of a file into a folder
        // and that folder's rename; the watcher, looking only after the
        // other device edited the file and removed it, sees the file moved
        // into the renamed folder.  That is the client's own move: taken as
        // the user's, it sent the older content up as a new file.
        Sequence{"FileTheClientMovedIntoAFolderItRenamedThenEditedAndRemovedThere",
                 {{Kind::remote_move, "R/X/x1.txt", "R/X/Y", ""},
                  {Kind::remote_rename, "R/X/Y", "q19", ""},
                  client(Kind::delta),
                  {Kind::remote_modify, "R/X/q19/x1.txt", "", repeat("x1 edit ", 300)},
                  client(Kind::delta),
                  {Kind::remote_delete, "R/X/q19/x1.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::download),
                  client(Kind::process),
                  {Kind::remote_mkdir, "R/M63", "", ""}}},
        // The same with the file moved out of the folder the service
        // renamed, its newer version's download given up as the other device
        // edited it on: the older content went up over the service's.
        Sequence{"FileTheClientMovedOutOfAFolderItRenamedWhileTheServiceKeptEditingIt",
                 {{Kind::remote_modify, "R/X/Y/y1.txt", "", repeat("y1 edit ", 12)},
                  {Kind::remote_move, "R/X/Y/y1.txt", "R", ""},
                  {Kind::remote_rename, "R/X/Y", "q42", ""},
                  client(Kind::delta),
                  {Kind::remote_modify, "R/y1.txt", "", repeat("y1 again ", 200)},
                  client(Kind::download),
                  {Kind::remote_modify, "R/y1.txt", "", repeat("y1 last ", 3)}}},
        Sequence{"NewFileMovedIntoANewFolderAndBackBeforeTheWatcherLooked",
                 new_file_moved_away_and_back({}, {}, {})},
        Sequence{"NewFileParkedInAFolderRenamedThenMovedAwayAndBack",
                 new_file_moved_away_and_back({}, {client(Kind::process)}, {})},
        Sequence{"NewFileParkedInARenamedFolderThenADeltaRunThenMovedAwayAndBack",
                 new_file_moved_away_and_back({}, {client(Kind::process)}, {client(Kind::delta)})},
        Sequence{"NewFileHandedToUploadInAFolderRenamedThenMovedAwayAndBack",
                 new_file_moved_away_and_back({client(Kind::process)}, {}, {})},
        Sequence{"NewFileParkedByTheUploadInAFolderRenamedThenMovedAwayAndBack",
                 new_file_moved_away_and_back({client(Kind::process)}, {client(Kind::upload)}, {})},
        Sequence{"EditedEmptyFileSwappedForALinkAfterItCameDown",
                 {{Kind::shared_remote, "S/s1.txt", "", ""},
                  client(Kind::delta),
                  {Kind::remote_add, "R/r124.txt", "", ""},
                  {Kind::remote_modify, "R/r124.txt", "", repeat("r124 ", 40)},
                  client(Kind::download),
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::download),
                  {Kind::link_file, "R/r124.txt", "", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::watch),
                  client(Kind::delta)}},
        Sequence{"FolderMovedIntoARenamedNewFolderThenRenamed",
                 {{Kind::mkdir, "L/D47", "", ""},
                  {Kind::mkdir, "L/D47/D54", "", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/D47/D54", "L/D47/E81", ""},
                  {Kind::move_dir, "L/B", "L/D47/E81/B", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/D47/E81/B", "L/D47/E81/E133", ""},
                  client(Kind::watch),
                  client(Kind::delta)}},
        // A file that came down after the user had moved it away, edited
        // there, then edited or renamed there again; between the two the
        // user renames its folder and a run finds the file gone from its
        // recorded place before the watcher looked.  The removal it queues
        // turns out to be nothing (the file stands in the renamed folder),
        // and what the run passed over for that removal must still apply.
        Sequence{"FileCameDownAfterItsMoveHereThenEditedThereTwiceWhileItsFolderWasRenamed",
                 came_down_after_its_move_here_then_changed_there(
                     {Kind::cross_edit, "X/G247/n348.txt", "", repeat("e2 ", 560) + "x"}),
                 Mix{.crossing = true}},
        // A file moved away and back, edited and moved out of its folder,
        // then renamed twice around the upload of its edit: the edit must
        // go up to the file's own item, under its last name.
        Sequence{"FileMovedAwayAndBackThenEditedMovedOutAndRenamedAroundItsUpload",
                 {{Kind::move, "L/A/a2.txt", "L/B/C/a2.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/B/C/a2.txt", "L/A/a2.txt", ""},
                  {Kind::rename, "L/A/a1.txt", "L/A/g33.txt", ""},
                  client(Kind::process),
                  {Kind::edit, "L/A/a2.txt", "", repeat("a2 edited ", 202) + "xxxxx"},
                  {Kind::move, "L/A/a2.txt", "L/a2.txt", ""},
                  {Kind::rename, "L/a2.txt", "L/g60.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/A", "L/E73", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::rename, "L/g60.txt", "L/g102.txt", ""}}},
        Sequence{"SavedFileMovedInAndOutOfItsFolderWhileTheFolderMovedTwice",
                 {{Kind::create, "L/A/f46.txt", "", repeat("f46 ", 900)},
                  {Kind::rename_dir, "L/A", "L/E100", ""},
                  {Kind::rename_dir, "L/E100", "L/E135", ""},
                  {Kind::rename_dir, "L/E135", "L/E137", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::save, "L/E137/f46.txt", "", repeat("saved f46 ", 166) + "xxxx"},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E137", "L/E205", ""},
                  {Kind::rename, "L/E205/f46.txt", "L/E205/g208.txt", ""},
                  client(Kind::watch),
                  {Kind::move, "L/E205/g208.txt", "L/g208.txt", ""},
                  {Kind::rename_dir, "L/E205", "L/E220", ""},
                  client(Kind::watch),
                  {Kind::move, "L/g208.txt", "L/E220/g208.txt", ""},
                  client(Kind::process),
                  {Kind::save, "L/E220/g208.txt", "", repeat("g208 ", 20) + "xxxx"},
                  client(Kind::delta),
                  {Kind::move, "L/E220/g208.txt", "L/g208.txt", ""},
                  {Kind::mkdir, "L/D268", "", ""},
                  client(Kind::process),
                  {Kind::move_dir, "L/E220", "L/D268/E220", ""},
                  client(Kind::upload),
                  client(Kind::watch),
                  {Kind::move, "L/g208.txt", "L/D268/E220/g208.txt", ""},
                  client(Kind::process),
                  {Kind::rename_dir, "L/D268", "L/E345", ""}}},
        Sequence{"FileCameDownAfterItsMoveHereThenEditedAndRenamedThereWhileItsFolderWasRenamed",
                 came_down_after_its_move_here_then_changed_there(
                     {Kind::cross_rename, "X/G247/n348.txt", "x460.txt", ""}),
                 Mix{.crossing = true}},
        // The service fails the moves of a folder the user renamed; the
        // user renames it again before the watcher looks.
        Sequence{"FolderRenamedAgainWhileTheServiceFailedItsMoves",
                 {{Kind::create, "L/B/C/f7.txt", "", repeat("f7 ", 968)},
                  {Kind::mkdir, "L/B/D22", "", ""},
                  {Kind::rename_dir, "L/B/D22", "L/B/E41", ""},
                  {Kind::move_dir, "L/B/C", "L/B/E41/C", ""},
                  {Kind::rename, "L/B/E41/C/f7.txt", "L/B/E41/C/g52.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::delta),
                  service("nmsMetadataOperationAPI", kTrickled503),
                  service("nmsMetadataOperationAPI", kTrickled503),
                  {Kind::rename_dir, "L/B/E41", "L/B/E195", ""},
                  service("nmsMetadataOperationAPI", kTrickled503),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::process),
                  client(Kind::process)}},
        // A new file renamed, its upload failed once and then carried out
        // with its answer lost; the user edits it before the next run.
        Sequence{"RenamedNewFileEditedAfterItsUploadsAnswerWasLost",
                 {{Kind::create, "L/f100.txt", "", repeat("f100 ", 720)},
                  {Kind::rename_dir, "L/B/C", "L/B/E157", ""},
                  {Kind::rename, "L/f100.txt", "L/g176.txt", ""},
                  service("singleUploadAPI", "fails with 500"),
                  {Kind::edit, "L/B/E157/c1.txt", "", repeat("c1 ", 702)},
                  client(Kind::watch),
                  service("singleUploadAPI", kLost40),
                  client(Kind::process),
                  service("nmsSyncDeltaAPI", "is carried out, its answer cut off after 300 bytes"),
                  service("singleUploadAPI", "fails with 500"),
                  client(Kind::upload),
                  {Kind::edit, "L/g176.txt", "", repeat("g176 ", 130)},
                  client(Kind::delta)}},
        // The connection drops on the first move the change processor
        // sends after a folder renamed three times and a file in it renamed
        // and then deleted.
        Sequence{"FileRenamedAndDeletedInARenamedFolderWhenTheConnectionDropped",
                 {{Kind::rename_dir, "L/A", "L/E12", ""},
                  {Kind::rename_dir, "L/E12", "L/E36", ""},
                  {Kind::rename, "L/E36/a1.txt", "L/E36/g197.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/E36", "L/E207", ""},
                  {Kind::remove, "L/E207/g197.txt", "", ""},
                  client(Kind::process),
                  client(Kind::watch),
                  service("nmsMetadataOperationAPI", "is a dropped connection"),
                  client(Kind::process)}},
        // The service makes a new folder but its answer is lost, and so is
        // the look that follows; the user deletes the folder before the
        // change processor tries again.
        Sequence{"NewFolderDeletedAfterItsCreationsAnswerWasLost",
                 {{Kind::mkdir, "L/D313", "", ""},
                  service("nmsCreateFolderAPI", kLost40),
                  service("nmsSelectiveSyncAPI", "is a dropped connection"),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rmdir, "L/D313", "", ""}}},
        // A file moved out of a renamed folder and renamed, the folder
        // deleted; the answer to the first move sent is lost.
        Sequence{"FileMovedOutOfADeletedFolderAndRenamedWhenAMovesAnswerWasLost",
                 {{Kind::rename_dir, "L/B/C", "L/B/E3", ""},
                  {Kind::move, "L/B/E3/c1.txt", "L/c1.txt", ""},
                  client(Kind::watch),
                  {Kind::rmdir, "L/B/E3", "", ""},
                  {Kind::rename, "L/c1.txt", "L/g30.txt", ""},
                  client(Kind::process),
                  service("nmsMetadataOperationAPI", kLostAtOnce),
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{"FileMovedOutOfADeletedFolderAndDeletedWhenAnAnswerWasLost",
                 {{Kind::move, "L/B/C/c1.txt", "L/c1.txt", ""},
                  client(Kind::watch),
                  {Kind::rmdir, "L/B", "", ""},
                  service("nmsMetadataOperationAPI", kLostAtOnce),
                  {Kind::remove, "L/c1.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{"FileRenamedAndDeletedInAFolderRenamedTwiceWhenAnAnswerWasLost",
                 {{Kind::move_dir, "L/A", "L/B/A", ""},
                  {Kind::move, "L/B/A/a1.txt", "L/B/C/a1.txt", ""},
                  {Kind::rename_dir, "L/B/C", "L/B/E74", ""},
                  {Kind::move, "L/B/E74/a1.txt", "L/a1.txt", ""},
                  {Kind::move, "L/a1.txt", "L/B/a1.txt", ""},
                  {Kind::create, "L/B/E74/f118.txt", "", repeat("f118 ", 20) + "xxxx"},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/B/a1.txt", "L/B/E74/a1.txt", ""},
                  {Kind::rename_dir, "L/B/E74", "L/B/E149", ""},
                  service("nmsMetadataOperationAPI", kLostAtOnce),
                  {Kind::rename, "L/B/E149/f118.txt", "L/B/E149/g164.txt", ""},
                  client(Kind::watch),
                  {Kind::remove, "L/B/E149/g164.txt", "", ""},
                  {Kind::rename_dir, "L/B", "L/E214", ""},
                  client(Kind::process)}},
        Sequence{"RenamedFileDeletedInAFolderRenamedThriceWhenAnAnswerWasLost",
                 {{Kind::rename, "L/A/a2.txt", "L/A/g10.txt", ""},
                  client(Kind::watch),
                  {Kind::rename_dir, "L/A", "L/E21", ""},
                  {Kind::rename_dir, "L/E21", "L/E27", ""},
                  {Kind::rename_dir, "L/E27", "L/E30", ""},
                  {Kind::remove, "L/E30/g10.txt", "", ""},
                  service("nmsMetadataOperationAPI", kLostAtOnce),
                  client(Kind::watch),
                  client(Kind::process)}},
        // The service stores a new file but its answer is lost; the user
        // deletes the file before the next run.
        Sequence{"NewFileDeletedAfterItsUploadsAnswerWasLost",
                 {{Kind::create, "L/f1.txt", "", repeat("f1 ", 300)},
                  client(Kind::watch),
                  client(Kind::process),
                  service("singleUploadAPI", kLost40),
                  client(Kind::upload),
                  {Kind::remove, "L/f1.txt", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta)}},
        // The same, the user renaming the folder.
        Sequence{"NewFolderRenamedAfterItsCreationsAnswerWasLost",
                 {{Kind::mkdir, "L/D313", "", ""},
                  service("nmsCreateFolderAPI", kLost40),
                  service("nmsSelectiveSyncAPI", "is a dropped connection"),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/D313", "L/E2", ""}}},
        // The service makes a new folder but its answer is lost; the user
        // puts a file in it and renames it, and a delta run lists the
        // folder before the watcher looks again.
        Sequence{"NewFolderFilledAndRenamedAfterItsCreationsAnswerWasLost",
                 {{Kind::mkdir, "L/D411", "", ""},
                  client(Kind::watch),
                  service("nmsCreateFolderAPI", kLost40),
                  {Kind::create, "L/D411/f426.txt", "", repeat("c ", 1872)},
                  client(Kind::process),
                  {Kind::rename_dir, "L/D411", "L/E433", ""},
                  client(Kind::delta)}},
        // A new folder's creation is carried out but its answer lost, and
        // the looks that follow fail; the user then renames the folder.
        Sequence{
            "NewFolderRenamedWhileTheLooksAfterItsLostCreationFailed",
            {service("nmsSelectiveSyncAPI", "is a dropped connection"),
             service("nmsSelectiveSyncAPI", "is carried out, its answer cut off after 300 bytes"),
             {Kind::mkdir, "L/D138", "", ""},
             service("nmsCreateFolderAPI", kLost40),
             client(Kind::watch),
             client(Kind::process),
             client(Kind::process),
             {Kind::rename_dir, "L/D138", "L/E199", ""}}},
        // The same, the folder moved into another new folder renamed before
        // the watcher looked.
        Sequence{"NewFolderMovedIntoARenamedOneWhileTheLooksAfterItsLostCreationFailed",
                 {service("nmsSelectiveSyncAPI", "is a dropped connection"),
                  service("nmsSelectiveSyncAPI", "is a 200 of text that is not JSON"),
                  {Kind::mkdir, "L/D135", "", ""},
                  {Kind::mkdir, "L/D139", "", ""},
                  {Kind::rename_dir, "L/D135", "L/E167", ""},
                  service("nmsCreateFolderAPI", kLostAtOnce),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::process),
                  {Kind::move_dir, "L/D139", "L/E167/D139", ""}}},
        // A new file in a folder renamed twice: its upload's connection
        // drops, then the service stores it twice with the answers lost;
        // the user moves it into another new folder.
        Sequence{"NewFileMovedAfterItsUploadsAnswersWereLost",
                 {{Kind::rename_dir, "L/B", "L/E32", ""},
                  {Kind::create, "L/E32/f150.txt", "", repeat("f150 ", 254) + "xxxx"},
                  {Kind::mkdir, "L/D155", "", ""},
                  {Kind::rename, "L/E32/f150.txt", "L/E32/g160.txt", ""},
                  {Kind::rename_dir, "L/E32", "L/E198", ""},
                  service("singleUploadAPI", "is a dropped connection"),
                  service("singleUploadAPI", "is carried out, its answer cut off after 300 bytes"),
                  service("singleUploadAPI", "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::move, "L/E198/g160.txt", "L/D155/g160.txt", ""}}},
        // A new folder's creation is carried out but its answer lost, and
        // the look that follows fails; the user renames the folder, and a
        // delta run lists it before the change processor's next pass.
        Sequence{"NewFolderRenamedAndListedBeforeItsLostCreationWasLookedFor",
                 {service("nmsSelectiveSyncAPI", "is a dropped connection"),
                  service("nmsCreateFolderAPI", kLostAtOnce),
                  {Kind::mkdir, "L/D488", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename_dir, "L/D488", "L/E508", ""},
                  client(Kind::delta)}},
        // The same in a renamed folder, the new one deleted.
        Sequence{"NewFolderDeletedAndListedBeforeItsLostCreationWasLookedFor",
                 {{Kind::rename_dir, "L/B", "L/E89", ""},
                  {Kind::mkdir, "L/E89/D156", "", ""},
                  service("nmsSelectiveSyncAPI", kTrickled503),
                  client(Kind::watch),
                  service("nmsCreateFolderAPI", kLostAtOnce),
                  client(Kind::process),
                  {Kind::rmdir, "L/E89/D156", "", ""},
                  client(Kind::delta)}},
        // A saved file renamed, moved into a folder and deleted while the
        // service loses or fails the answers to the moves; the user then
        // renames the folder.
        Sequence{"SavedFileRenamedMovedAndDeletedWhileAnswersWereLostOrFailed",
                 {{Kind::save, "L/B/b1.txt", "", repeat("b1 saved ", 66) + "xxxxxx"},
                  service("nmsMetadataOperationAPI", kLost40),
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::rename, "L/B/b1.txt", "L/B/g32.txt", ""},
                  service("nmsMetadataOperationAPI", kLost40),
                  service("nmsMetadataOperationAPI", kTrickled503),
                  {Kind::move, "L/B/g32.txt", "L/B/C/g32.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::remove, "L/B/C/g32.txt", "", ""},
                  service("nmsMetadataOperationAPI", "fails with 500"),
                  client(Kind::process),
                  service("nmsMetadataOperationAPI", kLost40),
                  client(Kind::process),
                  client(Kind::watch),
                  {Kind::rename_dir, "L/B/C", "L/B/E281", ""},
                  client(Kind::process)}},
        // A folder renamed here and its rename sent, and the delta run after
        // it failing: the next run lists the rename (this client's own) after
        // the user deleted the folder, before the watcher's look.
        Sequence{"RenamedFolderDeletedAfterADeltaRunsAnswerWasCutOff",
                 {{Kind::cross_rename_dir, "X/F1", "X/G63", ""},
                  {Kind::cross_move_out, "X/F1/Sub/xd.txt", "", ""},
                  {Kind::cross_edit, "X/Out/xd.txt", "", repeat("xd edited there ", 101)},
                  {Kind::cross_rename_dir, "X/F2", "X/G176", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  service("nmsSyncDeltaAPI", "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/G176", "", ""},
                  client(Kind::delta)},
                 Mix{.crossing = true}},
        Sequence{"RenamedFolderDeletedAfterADeltaRunsAnswerWasNotJson",
                 {service("nmsCreateFolderAPI", "fails with 500"),
                  {Kind::cross_rename_dir, "X/F2", "X/G11", ""},
                  {Kind::writer, "W/Plans/Dir\\y/k19.txt", "", repeat("k19 written ", 104) + "xx"},
                  {Kind::cross_rename_dir, "X/F1/Sub", "X/F1/G25", ""},
                  client(Kind::watch),
                  {Kind::cross_move_out, "X/F1/Sub/xd.txt", "", ""},
                  client(Kind::process),
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/F1/G25", "", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  service("nmsSyncDeltaAPI", "is a 200 of text that is not JSON"),
                  client(Kind::delta),
                  {Kind::cross_rmdir, "X/G11", "", ""},
                  client(Kind::delta)},
                 Mix{.crossing = true}},
        // A file emptied here and by the other device, which then writes it
        // again, all listed by one run after a failed one: the user's
        // empty file is a version the service lists, and no edit to keep.
        Sequence{"SharedFileEditedOnBothSidesAfterADeltaRunsAnswerWasCutOff",
                 {{Kind::shared_remote, "S/s2.txt", "", repeat("o ", 1250)},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  {Kind::shared_local, "S/s2.txt", "empties", ""},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  service("nmsSyncDeltaAPI", "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s2.txt", "", repeat("o ", 325)},
                  client(Kind::delta),
                  {Kind::shared_local, "S/s2.txt", "edits", repeat("l ", 325)}}},
        Sequence{"SharedFileEditedOnBothSidesAfterTwoDeltaRunsAnswersWereCutOff",
                 {{Kind::shared_remote, "S/s2.txt", "", repeat("o ", 1250)},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  {Kind::shared_local, "S/s2.txt", "empties", ""},
                  {Kind::shared_remote, "S/s2.txt", "", ""},
                  service("nmsSyncDeltaAPI", "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::delta),
                  service("nmsSyncDeltaAPI", "is carried out, its answer cut off after 40 bytes"),
                  client(Kind::delta),
                  {Kind::shared_remote, "S/s2.txt", "", repeat("o ", 325)},
                  client(Kind::delta),
                  client(Kind::download),
                  {Kind::shared_local, "S/s2.txt", "edits", repeat("l ", 325)},
                  {Kind::shared_remote, "S/s2.txt", "", repeat("p ", 117)}}},
        // A new file whose upload the service stored without an answer, its
        // folder renamed before the listing brings it, then saved again.
        Sequence{"NewFileSavedAfterItsUploadsAnswerWasLostAndItsFolderRenamed",
                 {{Kind::mkdir, "L/B/D47", "", ""},
                  {Kind::create, "L/B/D47/f71.txt", "", repeat("c ", 1512) + "x"},
                  client(Kind::watch),
                  client(Kind::process),
                  service("singleUploadAPI", "is a dropped connection"),
                  service("singleUploadAPI", "is carried out, its answer cut off after 40 bytes"),
                  service("singleUploadAPI", "is a dropped connection"),
                  client(Kind::upload),
                  {Kind::rename_dir, "L/B", "L/E138", ""},
                  client(Kind::delta),
                  {Kind::save, "L/E138/D47/f71.txt", "", repeat("s ", 117)}}},
        // A new folder the service made without an answer, the looks after
        // it failing, cut off, or answered with an empty object, then
        // deleted here.
        Sequence{
            "NewFolderDeletedWhileTheLooksAfterItsLostCreationFailedOrWereEmpty",
            {service("nmsSelectiveSyncAPI", "is a dropped connection"),
             service("nmsSelectiveSyncAPI", "is carried out, its answer cut off after 300 bytes"),
             service("nmsSelectiveSyncAPI", "is carried out, its answer cut off after 40 bytes"),
             service("nmsSelectiveSyncAPI", "is a 200 of an empty object"),
             {Kind::mkdir, "L/D471", "", ""},
             service("nmsCreateFolderAPI", "is carried out, its answer cut off after 40 bytes"),
             client(Kind::watch),
             client(Kind::process),
             client(Kind::process),
             {Kind::rmdir, "L/D471", "", ""},
             client(Kind::process),
             client(Kind::process)}},
        // The same, the folder renamed before the watcher's look, and its
        // removal coming before the looks succeed.
        Sequence{
            "RenamedNewFolderDeletedWhileTheLooksAfterItsLostCreationFailed",
            {service("nmsSelectiveSyncAPI", "is a 200 of text that is not JSON"),
             service("nmsSelectiveSyncAPI", "is carried out, its answer cut off after 300 bytes"),
             {Kind::mkdir, "L/D377", "", ""},
             {Kind::rename_dir, "L/D377", "L/E398", ""},
             service("nmsCreateFolderAPI", "is carried out, its answer cut off after 40 bytes"),
             client(Kind::watch),
             client(Kind::process),
             service("nmsSelectiveSyncAPI", "is a 200 of an empty object"),
             {Kind::rmdir, "L/E398", "", ""},
             client(Kind::process),
             service("nmsSelectiveSyncAPI", "is a 200 of an empty object"),
             client(Kind::process),
             client(Kind::process)}},
        // A file saved through a temporary file and moved away, emptied
        // and moved back before the change processor's pass, then deleted:
        // its removal went unreported.
        Sequence{"EmptiedFileMovedBackAndDeleted",
                 {{Kind::rename_dir, "L/B", "L/E11", ""},
                  {Kind::mkdir, "L/E11/D62", "", ""},
                  {Kind::mkdir, "L/E11/D62/D108", "", ""},
                  {Kind::rename_dir, "L/E11", "L/E115", ""},
                  {Kind::create, "L/E115/D62/D108/f156.txt", "", repeat("c ", 1573) + ""},
                  client(Kind::watch),
                  {Kind::truncate, "L/E115/D62/D108/f156.txt", "", ""},
                  {Kind::mkdir, "L/E115/D166", "", ""},
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::save, "L/E115/D62/D108/f156.txt", "", repeat("s ", 325) + ""},
                  {Kind::move, "L/E115/D62/D108/f156.txt", "L/E115/D166/f156.txt", ""},
                  client(Kind::watch),
                  {Kind::truncate, "L/E115/D166/f156.txt", "", ""},
                  {Kind::move, "L/E115/D166/f156.txt", "L/E115/D62/D108/f156.txt", ""},
                  client(Kind::process),
                  {Kind::remove, "L/E115/D62/D108/f156.txt", "", ""}}},
        // A folder moved into another and back, that folder then moved into
        // it, while the service carries out the first move without an
        // answer: the next listing brings that move back.
        Sequence{"FolderMovedBackOutOfAFolderMovedIntoItWhenAMovesAnswerWasLost",
                 {service("nmsCreateFolderAPI", "trickles filler, then fails with 503"),
                  {Kind::writer, "W/Plans/Dir\\x/k24.txt", "", repeat("w", 425)},
                  {Kind::move_dir, "L/A", "L/B/A", ""},
                  client(Kind::watch),
                  {Kind::move_dir, "L/B/A", "L/A", ""},
                  {Kind::move_dir, "L/B", "L/A/B", ""},
                  {Kind::rename_dir, "L/A/B", "L/A/E96", ""},
                  service("nmsMetadataOperationAPI", "fails with 500"),
                  client(Kind::process),
                  client(Kind::process),
                  service("nmsMetadataOperationAPI",
                          "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::delta)}},
        // A file moved, the service carrying out the move without an
        // answer, and the user moving the file back before the move is sent
        // again (also through folders renamed meanwhile).
        Sequence{"FileMovedBackAfterItsMovesAnswerWasLost",
                 {service("nmsMetadataOperationAPI",
                          "is carried out, its answer cut off after its first byte"),
                  {Kind::move, "L/B/C/c1.txt", "L/B/c1.txt", ""},
                  client(Kind::watch),
                  client(Kind::process),
                  {Kind::move, "L/B/c1.txt", "L/B/C/c1.txt", ""},
                  client(Kind::watch),
                  client(Kind::process)}},
        Sequence{"FileMovedBackThroughRenamedFoldersAfterItsMovesAnswerWasLost",
                 {{Kind::edit, "L/A/a2.txt", "", repeat("e ", 432) + ""},
                  {Kind::mkdir, "L/B/C/D8", "", ""},
                  {Kind::writer, "W/Plans/Dir\\x/k86.txt", "", repeat("w", 425)},
                  {Kind::mkdir, "L/B/C/D8/D87", "", ""},
                  service("nmsCreateFolderAPI", "is a dropped connection"),
                  service("nmsMetadataOperationAPI",
                          "is carried out, its answer cut off after 40 bytes"),
                  {Kind::rename_dir, "L/B/C", "L/B/E117", ""},
                  client(Kind::upload),
                  service("chunkUploadAPI", "trickles filler, then fails with 503"),
                  service("nmsMetadataOperationAPI",
                          "is carried out, its answer cut off after 300 bytes"),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::process),
                  {Kind::writer, "W/Plans/Dir\\y/k217.txt", "", repeat("w", 3172)},
                  service("nmsCreateFolderAPI", "trickles filler, then fails with 503"),
                  {Kind::rename_dir, "L/B/E117/D8/D87", "L/B/E117/D8/E225", ""},
                  {Kind::create, "L/B/E117/D8/E225/f253.txt", "", repeat("c ", 1573) + ""},
                  client(Kind::process),
                  {Kind::create, "L/B/E117/D8/E225/f257.txt", "", repeat("c ", 117) + ""},
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  {Kind::writer, "W/Plans/Dir\\y/k351.txt", "", repeat("w", 962)},
                  {Kind::append, "L/B/E117/D8/E225/f257.txt", "", repeat("a ", 10) + "x"},
                  {Kind::move, "L/B/E117/D8/E225/f257.txt", "L/B/f257.txt", ""},
                  {Kind::writer, "W/Plans/Dir\\x/k385.txt", "", repeat("w", 3770)},
                  {Kind::rename_dir, "L/B/E117/D8", "L/B/E117/E411", ""},
                  client(Kind::delta),
                  client(Kind::watch),
                  client(Kind::watch),
                  client(Kind::upload),
                  {Kind::rename_dir, "L/B", "L/E427", ""},
                  client(Kind::process),
                  service("nmsMetadataOperationAPI",
                          "is carried out, its answer cut off after its first byte"),
                  client(Kind::watch),
                  client(Kind::process),
                  client(Kind::upload),
                  client(Kind::delta),
                  {Kind::move, "L/E427/f257.txt", "L/E427/E117/E411/E225/f257.txt", ""},
                  client(Kind::delta)}}),
    [](const auto& info) { return info.param.name; });

TEST(RandomSeed, FromTheEnvironment) {
    const char* seed = std::getenv("ORVACLOUD_RANDOM_SEED");
    if (!seed || !*seed) GTEST_SKIP() << "ORVACLOUD_RANDOM_SEED is not set";
    run_seed(static_cast<unsigned>(std::strtoul(seed, nullptr, 10)),
             env_int("ORVACLOUD_RANDOM_STEPS", 60),
             Mix{.links = env_int("ORVACLOUD_RANDOM_LINKS", 0) != 0,
                 .crossing = env_int("ORVACLOUD_RANDOM_CROSSING", 0) != 0,
                 .faults = env_int("ORVACLOUD_RANDOM_FAULTS", 0) != 0});
}

}  // namespace
}  // namespace orvacloud::testing::sync_random
