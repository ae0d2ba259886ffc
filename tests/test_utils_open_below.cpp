// Files of a folder opened through the folder: a link anywhere below it, a
// way out of it or anything but a regular file is refused, and no open
// waits; by the kernel's own resolution and by the walk alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/open_below.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;
using utils::BelowError;
using utils::FileBelow;

enum class Way { kernel, walk };

class OpenBelow : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        if (GetParam() == Way::kernel && !utils::kernel_resolves_below())
            GTEST_SKIP() << "this kernel cannot resolve a path below a folder in one call";
        utils::set_walk_below_only(GetParam() == Way::walk);
        // The sync folder, a folder outside it holding a secret, and the
        // folder's own path reached through a link (taken as it is).
        testing::write_file(sync_ / "X" / "id_rsa", "mine");
        testing::write_file(sync_ / "X" / "Deep" / "notes.txt", "deep notes");
        testing::write_file(outside_ / "id_rsa", "the secret");
        testing::write_file(outside_ / "notes.txt", "the secret");
        fs::create_symlink(outside_, sync_ / "Linked");
        fs::create_symlink(outside_ / "id_rsa", sync_ / "X" / "link.txt");
        fs::create_symlink(sync_, tmp_ / "via-link");
        ASSERT_EQ(::mkfifo((sync_ / "X" / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { utils::set_walk_below_only(false); }

    // The file's content read through its descriptor.
    static std::string content(const FileBelow& f) {
        std::string out(256, '\0');
        const ssize_t n = ::pread(f.fd(), out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    testing::TempDir tmp_;
    fs::path sync_ = tmp_ / "OC-Asha-1001";
    fs::path outside_ = tmp_ / "dot-ssh";
};

TEST_P(OpenBelow, RegularFilesBelowTheFolderOpenAndEverythingElseIsRefused) {
    for (const auto& [folder, rel, text] :
         std::vector<std::tuple<fs::path, std::string, std::string>>{
             {sync_, "X/id_rsa", "mine"},
             {sync_, "X/Deep/notes.txt", "deep notes"},
             {sync_, "X/Deep/../id_rsa", "mine"},  // stays below by its text
             {tmp_ / "via-link", "X/id_rsa", "mine"}}) {
        SCOPED_TRACE(rel);
        const FileBelow f = FileBelow::open(folder, folder / rel);
        ASSERT_TRUE(f) << f.why();
        EXPECT_EQ(content(f), text);
        EXPECT_TRUE(S_ISREG(f.status().st_mode));
        EXPECT_EQ(f.status().st_size, static_cast<off_t>(text.size()));
        // Reads wait for data as usual once the file is open.
        EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    for (const auto& [path, error] : std::vector<std::pair<fs::path, BelowError>>{
             {sync_ / "Linked" / "id_rsa", BelowError::link},  // a folder on the way
             {sync_ / "X" / "link.txt", BelowError::link},     // the file itself
             {sync_ / "X" / "fifo", BelowError::not_regular},  // never waited on
             {sync_ / "X" / "Deep", BelowError::not_regular},
             {sync_ / "X" / "missing", BelowError::gone},
             {sync_ / "Gone" / "id_rsa", BelowError::gone},
             {sync_ / "X" / "id_rsa" / "below-a-file", BelowError::gone},
             {sync_ / ".." / "dot-ssh" / "id_rsa", BelowError::outside},
             {outside_ / "id_rsa", BelowError::outside},
             {sync_, BelowError::outside},
             {fs::path("X/id_rsa"), BelowError::outside}}) {
        SCOPED_TRACE(path.string());
        const FileBelow f = FileBelow::open(sync_, path);
        EXPECT_FALSE(f);
        EXPECT_EQ(f.error(), error) << f.why();
        EXPECT_FALSE(f.why().empty());
    }
}

// The hash and the lock test of a sync-folder file read through the folder:
// nothing from behind a link, no wait on a FIFO, and neither counts as a
// locked file.
TEST_P(OpenBelow, HashAndLockTestReadOnlyTheFolderItself) {
    auto log = std::make_shared<logger::MemoryHandler>();
    logger::logger().add_handler(log);
    EXPECT_EQ(utils::get_file_hash(sync_, sync_ / "X" / "id_rsa"),
              utils::get_file_hash(sync_ / "X" / "id_rsa"));
    for (const char* rel : {"Linked/id_rsa", "X/link.txt", "X/fifo", "X/missing"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(utils::get_file_hash(sync_, sync_ / rel), std::nullopt);
        EXPECT_FALSE(utils::is_locked(sync_, sync_ / rel));
    }
    EXPECT_FALSE(utils::is_locked(sync_, sync_ / "X" / "id_rsa"));
    if (::geteuid() != 0) {  // root reads every file
        fs::permissions(sync_ / "X" / "id_rsa", fs::perms::none);
        EXPECT_TRUE(utils::is_locked(sync_, sync_ / "X" / "id_rsa"));
    }
    logger::logger().remove_handler(log);
    int refused = 0;
    for (const auto& line : log->lines())
        refused += line.find("Exception during hash calc(a) for file: ") != std::string::npos;
    EXPECT_EQ(refused, 4);
}

// A folder of the sync folder listed through the folder: each entry's kind
// told without following it, and a folder behind a link, or on a way
// through one, never listed.
TEST_P(OpenBelow, FoldersBelowTheFolderAreListedAndNoneBehindALink) {
    fs::create_directories(outside_ / "Inner");
    using Kind = utils::EntryBelow::Kind;
    const auto listed = [](const std::optional<std::vector<utils::EntryBelow>>& entries) {
        std::map<std::string, Kind> out;
        for (const auto& e : *entries) out[e.name] = e.kind;
        return out;
    };
    const auto x = utils::list_below(sync_, sync_ / "X");
    ASSERT_TRUE(x);
    EXPECT_EQ(listed(x), (std::map<std::string, Kind>{{"id_rsa", Kind::file},
                                                      {"Deep", Kind::folder},
                                                      {"link.txt", Kind::link},
                                                      {"fifo", Kind::other}}));
    // The folder itself, and through a link to it (its own path is taken
    // as it is).
    for (const fs::path& folder : {sync_, tmp_ / "via-link"}) {
        const auto top = utils::list_below(folder, folder);
        ASSERT_TRUE(top) << folder;
        EXPECT_EQ(listed(top),
                  (std::map<std::string, Kind>{{"X", Kind::folder}, {"Linked", Kind::link}}));
    }
    for (const auto& [path, error] : std::vector<std::pair<fs::path, BelowError>>{
             {sync_ / "Linked", BelowError::link},            // the folder itself
             {sync_ / "Linked" / "Inner", BelowError::link},  // a folder on the way
             {sync_ / "X" / "id_rsa", BelowError::gone},      // a file in its place
             {sync_ / "Missing", BelowError::gone},
             {tmp_.path(), BelowError::outside},
             {sync_ / ".." / "dot-ssh", BelowError::outside}}) {
        SCOPED_TRACE(path.string());
        BelowError why = BelowError::none;
        EXPECT_EQ(utils::list_below(sync_, path, &why), std::nullopt);
        EXPECT_EQ(why, error);
    }
}

// Once the client has named its sync folder, a hash asked for by path (as
// the watcher, the delta run and the downloads ask for theirs) is read
// through it too; a file elsewhere is read as it is.
TEST_P(OpenBelow, AHashByPathIsReadThroughTheSyncFolderOnceItIsNamed) {
    const auto outside_hash = utils::get_file_hash(outside_ / "notes.txt");
    ASSERT_TRUE(outside_hash);
    EXPECT_EQ(utils::get_file_hash(sync_ / "Linked" / "notes.txt"), outside_hash);
    utils::read_sync_folder_files_through(sync_);
    EXPECT_EQ(utils::get_file_hash(sync_ / "Linked" / "notes.txt"), std::nullopt);
    EXPECT_EQ(utils::get_file_hash(sync_ / "X" / "link.txt"), std::nullopt);
    EXPECT_EQ(utils::get_file_hash(sync_ / "X" / "Deep" / "notes.txt"),
              utils::get_file_hash(sync_, sync_ / "X" / "Deep" / "notes.txt"));
    EXPECT_TRUE(utils::get_file_hash(sync_ / "X" / "Deep" / "notes.txt"));
    EXPECT_EQ(utils::get_file_hash(outside_ / "notes.txt"), outside_hash);
    utils::read_sync_folder_files_through({});
    EXPECT_EQ(utils::get_file_hash(sync_ / "Linked" / "notes.txt"), outside_hash);
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBelow, ::testing::Values(Way::kernel, Way::walk),
                         [](const auto& info) {
                             return std::string(info.param == Way::kernel ? "Kernel" : "Walk");
                         });

// A FIFO in a file's place costs the plain hash and lock test no wait
// either.
TEST(UtilsHash, AFifoIsRefusedWithoutWaitingForAWriter) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(utils::get_file_hash(dir / "fifo"), std::nullopt);
    EXPECT_FALSE(utils::is_locked(dir / "fifo"));
}

// A folder reached from the sync folder without a link on the way, for
// paths in normal form (walked as text) and in any other form alike.
TEST(UtilsPaths, FolderBelowIsReachedThroughFoldersOnly) {
    testing::TempDir tmp;
    const fs::path base = fs::weakly_canonical(tmp.path());
    const fs::path sync = base / "OC-Asha-1001";
    testing::write_file(sync / "A" / "B" / "notes.txt", "notes");
    testing::write_file(base / "outside" / "C" / "x.txt", "x");
    testing::write_file(base / "OC-Asha-10012" / "D" / "y.txt", "y");
    fs::create_symlink(base / "outside", sync / "Linked");
    fs::create_symlink(sync / "A", sync / "LinkToA");
    const std::string s = sync.string();
    struct Case {
        std::string path;
        bool below;
    };
    const std::vector<Case> cases{
        {s, true},
        {s + "/A", true},
        {s + "/A/B", true},
        {s + "//A/./B/", true},
        {s + "/A/..", true},
        {s + "/A/B/notes.txt", false},
        {s + "/A/B/notes.txt/C", false},
        {s + "/A/Missing", false},
        {s + "/Missing/B", false},
        {s + "/Linked", false},
        {s + "/Linked/C", false},
        {s + "/LinkToA/B", false},
        {s + "/A/../../outside/C", false},
        {(base / "outside" / "C").string(), false},
        {(base / "OC-Asha-10012" / "D").string(), false},
        {base.string(), false},
        {"A/B", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::is_folder_below(sync, c.path), c.below) << c.path;
        // The sync folder given with a trailing separator takes the other way.
        EXPECT_EQ(utils::is_folder_below(s + "/", c.path), c.below) << c.path;
    }
    EXPECT_TRUE(utils::is_folder_below("/", base));
    EXPECT_FALSE(utils::is_folder_below("/", sync / "Linked" / "C"));
    EXPECT_FALSE(utils::is_folder_below(base / "gone", base / "gone" / "A"));
    EXPECT_FALSE(
        utils::is_folder_below(sync / "A" / "B" / "notes.txt", sync / "A" / "B" / "notes.txt"));
}

}  // namespace
}  // namespace orvacloud
