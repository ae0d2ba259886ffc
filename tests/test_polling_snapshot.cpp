#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "polling/observer.h"
#include "polling/snapshot.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using namespace orvacloud::polling;
using orvacloud::testing::TempDir;
using orvacloud::testing::write_file;
namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;
using Moves = std::vector<std::pair<std::string, std::string>>;

struct DiffCase {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
    // Expected lists, paths relative to the root ("." is the root itself).
    Paths dirs_created{}, dirs_deleted{}, dirs_modified{};
    Paths files_created{}, files_deleted{}, files_modified{};
    Moves dirs_moved{}, files_moved{};
};

std::string at(const fs::path& root, const std::string& rel) {
    return rel == "." ? root.string() : (root / rel).string();
}

Paths at(const fs::path& root, const Paths& rels) {
    Paths out;
    for (const auto& r : rels) out.push_back(at(root, r));
    return out;
}

Moves at(const fs::path& root, const Moves& rels) {
    Moves out;
    for (const auto& [a, b] : rels) out.emplace_back(at(root, a), at(root, b));
    return out;
}

void dir(const fs::path& p) { fs::create_directories(p); }

// The events of `d` other than folders' changes, one line each: kind and
// paths relative to `root`.
std::vector<std::string> event_lines(const SnapshotDiff& d, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : events_of(d)) {
        if (e.kind == EventKind::modified && e.is_directory) continue;
        std::string line = std::string(e.is_directory ? "dir " : "file ") +
                           (e.kind == EventKind::deleted    ? "deleted "
                            : e.kind == EventKind::created  ? "created "
                            : e.kind == EventKind::modified ? "modified "
                                                            : "moved ") +
                           fs::path(e.src_path).lexically_relative(root).string();
        if (e.kind == EventKind::moved)
            line += " " + fs::path(e.dest_path).lexically_relative(root).string();
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Each change is made on a real tree between two snapshots; the reduced
// difference is what a consumer of the changes acts on.
TEST(SnapshotDiff, ReducedDifferenceOfRealChanges) {
    const std::vector<DiffCase> cases = {
        {.name = "new folder and files",
         .before = [](const fs::path&) {},
         .change =
             [](const fs::path& r) {
                 dir(r / "d");
                 write_file(r / "d" / "f", "1");
                 write_file(r / "g", "2");
             },
         .dirs_created = {"d"},
         .dirs_modified = {"."},
         .files_created = {"d/f", "g"}},
        {.name = "content written in place",
         .before = [](const fs::path& r) { write_file(r / "a", "1"); },
         .change = [](const fs::path& r) { write_file(r / "a", "22"); },
         .files_modified = {"a"}},
        {.name = "file replaced by an editor's save (temporary file renamed over it)",
         .before = [](const fs::path& r) { write_file(r / "a", "x"); },
         .change =
             [](const fs::path& r) {
                 write_file(r / "a.swp", "y");
                 fs::rename(r / "a.swp", r / "a");
             },
         .dirs_modified = {"."},
         .files_modified = {"a"}},
        {.name = "folder deleted with its content: one deletion",
         .before =
             [](const fs::path& r) {
                 write_file(r / "d" / "e" / "f", "1");
                 write_file(r / "d" / "g", "1");
                 write_file(r / "keep", "1");
                 write_file(r / "gone", "1");
             },
         .change =
             [](const fs::path& r) {
                 fs::remove_all(r / "d");
                 fs::remove(r / "gone");
             },
         .dirs_deleted = {"d"},
         .dirs_modified = {"."},
         .files_deleted = {"gone"}},
        {.name = "siblings whose names share a beginning",
         .before =
             [](const fs::path& r) {
                 write_file(r / "a" / "x", "1");
                 write_file(r / "ab" / "y", "1");
             },
         .change =
             [](const fs::path& r) {
                 fs::remove_all(r / "a");
                 fs::remove_all(r / "ab");
             },
         .dirs_deleted = {"a", "ab"},
         .dirs_modified = {"."}},
        {.name = "folder moved with its content: one move",
         .before = [](const fs::path& r) { write_file(r / "d" / "e" / "f", "1"); },
         .change = [](const fs::path& r) { fs::rename(r / "d", r / "m"); },
         .dirs_modified = {"."},
         .dirs_moved = {{"d", "m"}}},
        {.name = "nested move that leaves the parent's destination",
         .before = [](const fs::path& r) { write_file(r / "p" / "c" / "f", "1"); },
         .change =
             [](const fs::path& r) {
                 fs::rename(r / "p", r / "q");
                 fs::rename(r / "q" / "c", r / "r");
             },
         .dirs_modified = {"."},
         .dirs_moved = {{"p", "q"}, {"q/c", "r"}}},
        {.name = "file moved out of a folder that is then deleted",
         .before =
             [](const fs::path& r) {
                 write_file(r / "d" / "keep.txt", "1");
                 write_file(r / "d" / "x", "1");
             },
         .change =
             [](const fs::path& r) {
                 fs::rename(r / "d" / "keep.txt", r / "keep.txt");
                 fs::remove_all(r / "d");
             },
         .dirs_deleted = {"d"},
         .dirs_modified = {"."},
         .files_moved = {{"d/keep.txt", "keep.txt"}}},
        {.name = "file turned into a folder",
         .before = [](const fs::path& r) { write_file(r / "a", "1"); },
         .change =
             [](const fs::path& r) {
                 fs::remove(r / "a");
                 dir(r / "a");
             },
         .dirs_created = {"a"},
         .dirs_modified = {"."},
         .files_deleted = {"a"}},
        {.name = "file moved and written",
         .before = [](const fs::path& r) { write_file(r / "a", "1"); },
         .change =
             [](const fs::path& r) {
                 fs::rename(r / "a", r / "b");
                 write_file(r / "b", "22");
             },
         .dirs_modified = {"."},
         .files_modified = {"b"},
         .files_moved = {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::path root = tmp.path() / "root";
        dir(root);
        c.before(root);
        DirSnapshot before = DirSnapshot::take(root.string());
        c.change(root);
        DirSnapshot after = DirSnapshot::take(root.string());
        SnapshotDiff d = reduce_to_top_most(diff(before, after));
        EXPECT_EQ(d.dirs_created, at(root, c.dirs_created));
        EXPECT_EQ(d.dirs_deleted, at(root, c.dirs_deleted));
        EXPECT_EQ(d.dirs_modified, at(root, c.dirs_modified));
        EXPECT_EQ(d.files_created, at(root, c.files_created));
        EXPECT_EQ(d.files_deleted, at(root, c.files_deleted));
        EXPECT_EQ(d.files_modified, at(root, c.files_modified));
        EXPECT_EQ(d.dirs_moved, at(root, c.dirs_moved));
        EXPECT_EQ(d.files_moved, at(root, c.files_moved));
        EXPECT_TRUE(reduce_to_top_most(diff(after, DirSnapshot::take(root.string()))).empty())
            << "an unchanged tree has no difference";
    }
}

// A file deleted and a folder made at its name, with a file in it that got
// the deleted file's number: that is no move (nothing moves below its own
// old place), and the file's deletion is handed on before the folder's
// creation, which needs the name.
TEST(SnapshotDiff, FileReplacedByAFolderIsNoMoveEvenWhenItsNumberComesBack) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "a.txt", "1");
    DirSnapshot before = DirSnapshot::take(root.string());
    fs::remove(root / "a.txt");
    write_file(root / "a.txt" / "inner.txt", "2");
    DirSnapshot after = DirSnapshot::take(root.string());
    after.find(at(root, "a.txt/inner.txt"))->ino = before.find(at(root, "a.txt"))->ino;
    SnapshotDiff d = reduce_to_top_most(diff(before, after));
    EXPECT_TRUE(d.files_moved.empty());
    EXPECT_EQ(d.files_deleted, at(root, Paths{"a.txt"}));
    EXPECT_EQ(d.dirs_created, at(root, Paths{"a.txt"}));
    EXPECT_EQ(d.files_created, at(root, Paths{"a.txt/inner.txt"}));

    std::vector<std::string> order;
    for (const auto& e : events_of(d)) {
        if (e.kind != EventKind::modified)
            order.push_back(std::string(e.is_directory ? "dir " : "file ") +
                            (e.kind == EventKind::deleted ? "deleted " : "created ") +
                            fs::path(e.src_path).lexically_relative(root).string());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"file deleted a.txt", "dir created a.txt",
                                               "file created a.txt/inner.txt"}));
}

// A file saved through a temporary file (a new number) after the folders
// above it were renamed, all before one look: the deletion at the old
// place and the new file at the new place are one edit of the file,
// handed on after the folders' moves.
TEST(SnapshotDiff, AFileSavedOverInRenamedFoldersIsAnEditAtItsNewPlace) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "B" / "C" / "a.txt", "1");
    write_file(root / "B" / "C" / "other.txt", "1");
    DirSnapshot before = DirSnapshot::take(root.string());
    fs::rename(root / "B" / "C", root / "B" / "E");
    fs::rename(root / "B", root / "F");
    write_file(root / "F" / "E" / "new.txt", "new");
    write_file(root / "F" / "E" / "a.txt.tmp", "saved");
    fs::rename(root / "F" / "E" / "a.txt.tmp", root / "F" / "E" / "a.txt");
    SnapshotDiff d = reduce_to_top_most(diff(before, DirSnapshot::take(root.string())));

    EXPECT_EQ(event_lines(d, root),
              (std::vector<std::string>{"dir moved B F", "dir moved F/C F/E",
                                        "file modified F/E/a.txt", "file created F/E/new.txt"}));
}

// A file replaced in a folder (a download writes a new file over it, say)
// while the folder is renamed, its old number given again to a file written
// elsewhere, all before one look: the file at the place is the file there,
// saved over, and the other a new file.  Taken as a move of the file, the
// file's record would go to the new file and the file at its place up as
// another.  A user's own move out of the renamed folder with a new file
// made in its place ends as the same two changes.
TEST(SnapshotDiff, ANumberGivenAgainAfterAFileWasReplacedInARenamedFolderIsNoMove) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "G" / "n.txt", "1");
    write_file(root / "G" / "m.txt", "1");
    dir(root / "L");
    DirSnapshot before = DirSnapshot::take(root.string());
    fs::rename(root / "G", root / "H");
    write_file(root / "H" / "n.txt.part", "downloaded");
    fs::rename(root / "H" / "n.txt.part", root / "H" / "n.txt");
    write_file(root / "L" / "new.txt", "the user's");
    // A genuine move out of the renamed folder stays a move.
    fs::rename(root / "H" / "m.txt", root / "L" / "m.txt");
    DirSnapshot after = DirSnapshot::take(root.string());
    after.find(at(root, "L/new.txt"))->ino = before.find(at(root, "G/n.txt"))->ino;

    EXPECT_EQ(event_lines(reduce_to_top_most(diff(before, after)), root),
              (std::vector<std::string>{"dir moved G H", "file modified H/n.txt",
                                        "file created L/new.txt", "file moved H/m.txt L/m.txt"}));
}

// The other way round: the file replaced in the renamed folder is given
// the number that another file's replacement freed (that file was then
// renamed by the client).  The file at its place under the folder's new
// name is still the file there, saved over; matched by the number, it
// would read as the other file moved over it and itself deleted, and its
// removal would go to the service.
TEST(SnapshotDiff, AFileReplacedInARenamedFolderWithAFreedNumberIsAnEditThere) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "G" / "n.txt", "1");
    write_file(root / "G" / "Sub" / "s.txt", "1");
    write_file(root / "R" / "y.txt", "1");
    DirSnapshot before = DirSnapshot::take(root.string());
    fs::rename(root / "G", root / "H");
    write_file(root / "R" / "y.txt.part", "downloaded");
    fs::rename(root / "R" / "y.txt.part", root / "R" / "y.txt");
    fs::rename(root / "R" / "y.txt", root / "R" / "q.txt");
    write_file(root / "H" / "n.txt.part", "downloaded too");
    fs::rename(root / "H" / "n.txt.part", root / "H" / "n.txt");
    write_file(root / "H" / "Sub" / "s.txt.part", "and this");
    fs::rename(root / "H" / "Sub" / "s.txt.part", root / "H" / "Sub" / "s.txt");
    DirSnapshot after = DirSnapshot::take(root.string());
    after.find(at(root, "H/n.txt"))->ino = before.find(at(root, "R/y.txt"))->ino;

    EXPECT_EQ(event_lines(reduce_to_top_most(diff(before, after)), root),
              (std::vector<std::string>{"file deleted R/y.txt", "dir moved G H",
                                        "file modified H/Sub/s.txt", "file modified H/n.txt",
                                        "file created R/q.txt"}));
}

// Files moved out of a folder that is then deleted, all before one look.
// One that went to a folder already there goes up as the move it is, ahead
// of the folder's deletion, while its old place still names it; taken as a
// new file, it would go up again beside its old copy, which another device
// may have moved meanwhile.  One whose new folder is made now cannot go
// first, and a file written since that was given the number of one deleted
// with the folder is no move of it: both are new.
TEST(SnapshotDiff, AFileMovedOutOfADeletedFolderMovesAheadOfTheDeletion) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "D" / "kept.txt", "1");
    write_file(root / "D" / "made.txt", "1");
    write_file(root / "D" / "gone.txt", "1");
    write_file(root / "E" / "taken.txt", "1");
    write_file(root / "E" / "x.txt", "1");
    dir(root / "Out");
    DirSnapshot before = DirSnapshot::take(root.string());
    // Made before anything is deleted: no number is given again.
    dir(root / "New");
    fs::rename(root / "D" / "kept.txt", root / "Out" / "kept.txt");
    fs::rename(root / "D" / "made.txt", root / "New" / "made.txt");
    fs::remove_all(root / "D");
    fs::rename(root / "E" / "taken.txt", root / "Out" / "taken.txt");
    fs::remove_all(root / "E");
    // A file written since, given the number of one deleted with D (by
    // hand here, as a file system does when it gives numbers again).
    write_file(root / "Out" / "written.txt", "written since");
    DirSnapshot after = DirSnapshot::take(root.string());
    after.find(at(root, "Out/written.txt"))->ino = before.find(at(root, "D/gone.txt"))->ino;

    EXPECT_EQ(
        event_lines(reduce_to_top_most(diff(before, after)), root),
        (std::vector<std::string>{
            "file moved D/kept.txt Out/kept.txt", "file moved E/taken.txt Out/taken.txt",
            "dir deleted D", "dir deleted E", "dir created New", "file modified Out/written.txt",
            "file created New/made.txt", "file created Out/written.txt"}));
}

TEST(SnapshotDiff, EverythingIsCreatedAgainstTheEmptySnapshotParentsFirst) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "x" / "y" / "f2", "1");
    write_file(root / "f1", "1");
    dir(root / "b");
    SnapshotDiff d = reduce_to_top_most(diff(DirSnapshot(), DirSnapshot::take(root.string())));
    EXPECT_EQ(d.dirs_created, at(root, Paths{".", "b", "x", "x/y"}));
    EXPECT_EQ(d.files_created, at(root, Paths{"f1", "x/y/f2"}));
    EXPECT_TRUE(d.dirs_deleted.empty() && d.dirs_modified.empty() && d.dirs_moved.empty());
    EXPECT_TRUE(diff(DirSnapshot::take(root.string()), DirSnapshot()).dirs_deleted.size() == 4);
}

TEST(SnapshotDiff, MissingFolderCannotBeRecorded) {
    TempDir tmp;
    EXPECT_THROW(DirSnapshot::take((tmp.path() / "none").string()), std::system_error);
    write_file(tmp.path() / "file", "1");
    EXPECT_THROW(DirSnapshot::take((tmp.path() / "file").string()), std::system_error);
}

// Permissions do not bind the super-user (as which CI runs): there the
// check runs in a child process that gives up its privileges first.
TEST(SnapshotDiff, FolderThatCannotBeListedLosesNothing) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    write_file(root / "locked" / "inside", "1");
    const bool as_root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        fs::permissions(tmp.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const fs::path& p : {root, root / "locked", root / "locked" / "inside"}) {
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        }
    }
    const auto check = [&]() -> std::string {
        DirSnapshot before = DirSnapshot::take(root.string());
        fs::permissions(root / "locked", fs::perms::none);
        DirSnapshot after = DirSnapshot::take(root.string());
        fs::permissions(root / "locked", fs::perms::owner_all);
        SnapshotDiff d = reduce_to_top_most(diff(before, after));
        if (!d.files_deleted.empty()) return "unknown content is reported as deleted";
        if (!d.dirs_deleted.empty()) return "a folder that cannot be listed is reported as deleted";
        return "";
    };
    if (!as_root) {
        EXPECT_EQ(check(), "");
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        try {
            ::_exit(check().empty() ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the difference lost content; 2: privileges could "
                                         "not be given up; 3: the snapshot failed";
}

// ---------------------------------------------------------------------------

namespace {

// A small recorded state of two folders.
std::map<std::string, DirSnapshot> sample(const TempDir& tmp) {
    write_file(tmp / "one" / "a.txt", "1");
    write_file(tmp / "one" / "sub" / "b.txt", "22");
    fs::create_directories(tmp / "two");
    std::map<std::string, DirSnapshot> m;
    m.emplace((tmp / "one").string(), DirSnapshot::take((tmp / "one").string()));
    m.emplace((tmp / "two").string(), DirSnapshot::take((tmp / "two").string()));
    return m;
}

std::string encode(const std::map<std::string, DirSnapshot>& m) {
    std::vector<std::pair<std::string, const DirSnapshot*>> folders;
    for (const auto& [k, v] : m) folders.emplace_back(k, &v);
    return SnapshotCodec::write(folders);
}

}  // namespace

TEST(SnapshotFile, ReadsBackWhatItWrote) {
    TempDir tmp;
    auto m = sample(tmp);
    auto back = SnapshotCodec::read(encode(m));
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [path, snap] : m) {
        ASSERT_TRUE(back.count(path));
        EXPECT_EQ(back.at(path).size(), snap.size());
        EXPECT_TRUE(diff(snap, back.at(path)).empty()) << path;
    }
}

// Names are held in place up to 22 bytes and on the heap beyond: names on
// both sides of that limit keep their order, survive the file, and a rename
// across the limit is one move.
TEST(SnapshotFile, NamesOfEveryLengthKeepTheirOrderAndSurviveTheFile) {
    TempDir tmp;
    const fs::path root = tmp.path() / "tree";
    dir(root / "folder");
    const std::vector<std::string> names = {"a",
                                            std::string(21, 'b'),
                                            std::string(22, 'b'),
                                            std::string(23, 'b'),
                                            std::string(22, 'b') + "a",
                                            std::string(200, 'c'),
                                            "\xc3\xa9t\xc3\xa9 " + std::string(30, 'd')};
    for (const auto& n : names) write_file(root / "folder" / n, n);
    const DirSnapshot before = DirSnapshot::take(root.string());
    std::vector<std::string> seen;
    before.for_each([&](const std::string& path, const Node&) { seen.push_back(path); });
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(seen.size(), names.size() + 2);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(seen[i + 2], (root / "folder" / sorted[i]).string());
        EXPECT_NE(before.find((root / "folder" / sorted[i]).string()), nullptr);
    }
    auto back = SnapshotCodec::read(SnapshotCodec::write({{root.string(), &before}}));
    EXPECT_TRUE(diff(before, back.at(root.string())).empty());
    const DirSnapshot copy = before;  // a copy is equal and independent
    EXPECT_TRUE(diff(before, copy).empty());

    fs::rename(root / "folder" / "a", root / "folder" / std::string(40, 'e'));
    fs::rename(root / "folder" / std::string(200, 'c'), root / "folder" / "c");
    SnapshotDiff d = diff(back.at(root.string()), DirSnapshot::take(root.string()));
    std::sort(d.files_moved.begin(), d.files_moved.end());
    EXPECT_EQ(d.files_moved, (Moves{{(root / "folder" / "a").string(),
                                     (root / "folder" / std::string(40, 'e')).string()},
                                    {(root / "folder" / std::string(200, 'c')).string(),
                                     (root / "folder" / "c").string()}}));
    EXPECT_TRUE(d.files_created.empty());
    EXPECT_TRUE(d.files_deleted.empty());
}

// A large state is handed on in bounded blocks that make up the same file:
// its save never holds the whole file in memory.
TEST(SnapshotFile, AStreamedWriteIsTheSameFileInBoundedBlocks) {
    TempDir tmp;
    const fs::path root = tmp.path() / "tree";
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 150; ++i) {
            write_file(root / ("folder-" + std::to_string(f)) /
                           ("a-file-with-a-rather-long-name-" + std::to_string(i)),
                       "x");
        }
    }
    const DirSnapshot snap = DirSnapshot::take(root.string());
    const std::vector<std::pair<std::string, const DirSnapshot*>> folders{{root.string(), &snap}};
    std::string streamed;
    std::size_t blocks = 0, largest = 0;
    SnapshotCodec::write(folders, [&](std::string_view bytes) {
        ++blocks;
        largest = std::max(largest, bytes.size());
        streamed.append(bytes);
    });
    ASSERT_GT(streamed.size(), 3u * 65536) << "the tree must span several blocks";
    EXPECT_GT(blocks, 3u);
    EXPECT_LE(largest, 65536u + 4096u);
    EXPECT_EQ(streamed, SnapshotCodec::write(folders));
    const auto back = SnapshotCodec::read(streamed);
    EXPECT_TRUE(diff(snap, back.at(root.string())).empty());
}

TEST(SnapshotFile, RefusesAnythingItDidNotWrite) {
    TempDir tmp;
    const std::string good = encode(sample(tmp));
    // Cut anywhere: never read as a shorter state.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_THROW(SnapshotCodec::read(good.substr(0, n)), SnapshotFormatError) << n;
    }
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x5a;
    EXPECT_THROW(SnapshotCodec::read(flipped), SnapshotFormatError);

    std::string magic = good;
    magic[0] = 'X';
    EXPECT_THROW(SnapshotCodec::read(SnapshotCodec::resign(magic)), SnapshotFormatError);
    std::string version = good;
    version[8] = 9;
    EXPECT_THROW(SnapshotCodec::read(SnapshotCodec::resign(version)), SnapshotFormatError);
    // A folder count far beyond what the file holds is refused before any
    // reservation.
    std::string folders = good;
    folders[12] = folders[13] = folders[14] = folders[15] = static_cast<char>(0xff);
    EXPECT_THROW(SnapshotCodec::read(SnapshotCodec::resign(folders)), SnapshotFormatError);
    // Trailing bytes after a valid body.
    std::string longer = good.substr(0, good.size() - 8) + "x" + good.substr(good.size() - 8);
    EXPECT_THROW(SnapshotCodec::read(SnapshotCodec::resign(longer)), SnapshotFormatError);
    EXPECT_NO_THROW(SnapshotCodec::read(SnapshotCodec::resign(good)));
}

TEST(SnapshotFile, EntryNamesCannotLeaveTheirFolder) {
    TempDir tmp;
    write_file(tmp / "one" / "abc", "1");
    std::map<std::string, DirSnapshot> m;
    m.emplace((tmp / "one").string(), DirSnapshot::take((tmp / "one").string()));
    std::string bytes = encode(m);
    for (const std::string bad : {"../", "a/c", ".."}) {
        std::string b = bytes;
        auto at_name = b.rfind("abc");
        ASSERT_NE(at_name, std::string::npos);
        if (bad.size() == 3) {
            b.replace(at_name, 3, bad);
        } else {
            // Same length kept: ".." plus a shorter length field.
            b[at_name - 4] = 2;
            b.replace(at_name, 3, "..");
        }
        EXPECT_THROW(SnapshotCodec::read(SnapshotCodec::resign(b)), SnapshotFormatError) << bad;
    }
}

// A subfolder moved out of its folder, then that folder moved into it,
// before one look: the subfolder's move goes first, from its old place,
// so each move has a place to go when it is made.
TEST(SnapshotDiff, ASubfolderMovedOutAndItsFolderMovedIntoItMovesFirst) {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    write_file(root / "E" / "D" / "d.txt", "1");
    write_file(root / "E" / "e.txt", "1");
    DirSnapshot before = DirSnapshot::take(root.string());
    fs::rename(root / "E" / "D", root / "D");
    fs::rename(root / "E", root / "D" / "E");
    SnapshotDiff d = reduce_to_top_most(diff(before, DirSnapshot::take(root.string())));
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& [src, dest] : d.dirs_moved) {
        moves.emplace_back(fs::path(src).lexically_relative(root).string(),
                           fs::path(dest).lexically_relative(root).string());
    }
    EXPECT_EQ(moves,
              (std::vector<std::pair<std::string, std::string>>{{"E/D", "D"}, {"E", "D/E"}}));
    EXPECT_TRUE(d.files_moved.empty());
}
