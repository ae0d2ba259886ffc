// The start's comparison (the walk compared with a snapshot file folder by
// folder as it goes, the file read a block at a time) against the whole one
// (the saved state decoded whole, the walk taken whole, then compared), and
// the recorded entry's layout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "polling/snapshot.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using namespace orvacloud::polling;
using orvacloud::testing::TempDir;
using orvacloud::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Everything a start takes from a walk and its comparison.
struct Outcome {
    // The difference as it comes from the comparison, before reduce_to_top_most; both forms are
    // kept so that a mismatch can be traced to the comparison itself or to the reduction.
    SnapshotDiff raw;
    SnapshotDiff reduced;
    std::vector<std::string> visited;  // folders, in the order visited
    std::vector<std::string> walked;   // every recorded entry and its fields
};

// Flattens a snapshot into one line per entry, in the order of for_each. Comparing two such lists
// with == therefore checks the order of the entries as well as their fields and number of
// children.
std::vector<std::string> entries_of(const DirSnapshot& s) {
    std::vector<std::string> out;
    s.for_each([&](const std::string& path, const Node& n) {
        std::ostringstream line;
        line << path << " dev=" << n.dev << " ino=" << n.ino << " size=" << n.size
             << " mtime=" << n.mtime_ns << " dir=" << n.is_dir() << " unreadable=" << n.unreadable()
             << " entries=" << n.children.size();
        out.push_back(line.str());
    });
    return out;
}

// Gives the text for failure messages. The tests compare the differences themselves with ==, so a
// change of wording here cannot change a result.
std::string describe(const SnapshotDiff& d) {
    std::ostringstream o;
    auto list = [&](const char* what, const std::vector<std::string>& v) {
        o << what << ":";
        for (const auto& p : v) o << " " << p;
        o << "\n";
    };
    auto moves = [&](const char* what, const std::vector<std::pair<std::string, std::string>>& v) {
        o << what << ":";
        for (const auto& [a, b] : v) o << " " << a << "->" << b;
        o << "\n";
    };
    list("dirs created", d.dirs_created);
    list("dirs deleted", d.dirs_deleted);
    list("dirs modified", d.dirs_modified);
    moves("dirs moved", d.dirs_moved);
    list("files created", d.files_created);
    list("files deleted", d.files_deleted);
    list("files modified", d.files_modified);
    moves("files moved", d.files_moved);
    return o.str();
}

// A null snapshot pointer records a folder by name without a state. The stream is a temporary that
// closes at the end of the statement, so the file is complete on disk before a caller opens it.
void save(const fs::path& file, const std::vector<std::pair<std::string, const DirSnapshot*>>& f) {
    std::ofstream(file, std::ios::binary) << SnapshotCodec::write(f);
}

// The reference result. `before` is used straight from memory and the saved file is never touched,
// so an error in writing or reading that file shows up as a difference from streamed().
Outcome whole(const DirSnapshot& before, const std::string& root) {
    Outcome o;
    DirSnapshot now =
        DirSnapshot::take(root, [&](const std::string& d) { o.visited.push_back(d); });
    o.raw = diff(before, now);
    o.reduced = reduce_to_top_most(o.raw);
    o.walked = entries_of(now);
    return o;
}

// Gets the same outcome from the saved file. The walk feeds the builder as it goes, so finish()
// may be called only after take_and_compare has returned; before that the difference would be
// partial.
Outcome streamed(const fs::path& file, const std::string& root) {
    SnapshotFile saved(file.string());
    DiffBuilder b;
    Outcome o;
    DirSnapshot now = take_and_compare(
        root, [&](const std::string& d) { o.visited.push_back(d); }, &saved, b);
    o.raw = b.finish();
    o.reduced = reduce_to_top_most(o.raw);
    o.walked = entries_of(now);
    return o;
}

// Saves `before` (the state of `root`) to a file, then compares the disk
// with it both ways; returns an explanation of the first difference.
std::string compare_both_ways(const TempDir& tmp, const DirSnapshot& before,
                              const std::string& root) {
    // The callers keep `root` in a folder of its own below `tmp`, so this file lies beside the
    // walked tree. Inside it, the file would appear as a created entry and touch its folder's
    // time.
    const fs::path file = tmp / "saved.snap";
    save(file, {{root, &before}});
    // Two separate walks of the same disk. Nothing may change below `root` between them, since
    // inode numbers, sizes and times are all part of what is compared.
    const Outcome w = whole(before, root);
    const Outcome s = streamed(file, root);
    // The checks go from the difference to the walk, so the first message names the most telling
    // mismatch. An empty string means that all four agree.
    if (!(s.raw == w.raw)) return "difference:\n" + describe(s.raw) + "whole:\n" + describe(w.raw);
    if (!(s.reduced == w.reduced)) return "reduced difference:\n" + describe(s.reduced);
    if (s.visited != w.visited) return "folders visited in another order";
    if (s.walked != w.walked) return "another walk";
    return "";
}

// One scenario: `before` builds the tree, a snapshot is taken, then `change` alters the same tree.
// Both functions receive the root folder, which already exists.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
};

}  // namespace

TEST(StreamedComparison, GivesWhatTheWholeComparisonGives) {
    const std::vector<Case> cases = {
        {"nothing changed",
         [](const fs::path& r) {
             write_file(r / "a" / "b" / "c.txt", "1");
             write_file(r / "d.txt", "2");
         },
         [](const fs::path&) {}},
        {"files created, deleted and modified at several depths",
         [](const fs::path& r) {
             write_file(r / "a" / "one", "1");
             write_file(r / "a" / "b" / "two", "2");
             write_file(r / "top", "3");
         },
         [](const fs::path& r) {
             fs::remove(r / "a" / "one");
             // The file grows from 1 byte to 2, so it counts as modified even if both writes fall
             // on the same timestamp.
             write_file(r / "a" / "b" / "two", "22");
             // This name sorts before "two" and "zz last" sorts after "top", so new entries turn
             // up both ahead of the saved ones and after the last of them.
             write_file(r / "a" / "b" / "0 first", "x");
             write_file(r / "zz last", "x");
         }},
        {"folders created and deleted with their trees",
         [](const fs::path& r) {
             write_file(r / "old" / "x" / "y" / "f", "1");
             write_file(r / "keep" / "g", "1");
         },
         [](const fs::path& r) {
             fs::remove_all(r / "old");
             write_file(r / "new" / "p" / "q" / "f", "1");
             write_file(r / "keep" / "new" / "h", "1");
         }},
        {"moves across folders by identity",
         [](const fs::path& r) {
             write_file(r / "a" / "f.txt", "1");
             write_file(r / "a" / "sub" / "g.txt", "1");
             // The target folder exists in the saved state too, so the moves go between two known
             // folders.
             fs::create_directories(r / "b");
         },
         [](const fs::path& r) {
             // A rename within one filesystem keeps device and inode, which is what lets a move be
             // told from a deletion plus a creation.
             fs::rename(r / "a" / "f.txt", r / "b" / "f renamed.txt");
             fs::rename(r / "a" / "sub", r / "b" / "sub");
             // Written after its folder has moved, going from 1 byte to 7, so the file has a new
             // path and new content at once.
             write_file(r / "b" / "sub" / "g.txt", "changed");
         }},
        {"kind changes both ways",
         [](const fs::path& r) {
             write_file(r / "was file", "1");
             write_file(r / "was folder" / "inner", "1");
         },
         [](const fs::path& r) {
             // The file has to go first, because a folder cannot be created under a name a file
             // still holds. The same path then stands for a file in the saved state and a folder
             // on disk.
             fs::remove(r / "was file");
             write_file(r / "was file" / "now inside", "1");
             fs::remove_all(r / "was folder");
             write_file(r / "was folder", "now a file");
         }},
        {"moves out of a deleted folder and into a new one",
         [](const fs::path& r) {
             write_file(r / "gone" / "saved.txt", "1");
             write_file(r / "gone" / "deep" / "kept", "1");
             write_file(r / "loose.txt", "1");
         },
         [](const fs::path& r) {
             // The moves out of "gone" must come before it is removed below; otherwise the entries
             // would be deleted with it and no move would be left to find.
             fs::rename(r / "gone" / "saved.txt", r / "saved.txt");
             fs::create_directories(r / "fresh");
             fs::rename(r / "gone" / "deep", r / "fresh" / "deep");
             fs::rename(r / "loose.txt", r / "fresh" / "loose.txt");
             fs::remove_all(r / "gone");
         }},
        {"a moved folder whose content changed too",
         [](const fs::path& r) {
             write_file(r / "album" / "1.jpg", "1");
             write_file(r / "album" / "2.jpg", "2");
         },
         [](const fs::path& r) {
             // A rename does not create missing parents, so the target folder is made first.
             fs::create_directories(r / "archive");
             fs::rename(r / "album", r / "archive" / "album");
             fs::remove(r / "archive" / "album" / "1.jpg");
             write_file(r / "archive" / "album" / "3.jpg", "3");
         }},
        {"everything replaced", [](const fs::path& r) { write_file(r / "a" / "b", "1"); },
         [](const fs::path& r) {
             fs::remove_all(r / "a");
             write_file(r / "c" / "d", "1");
         }},
    };
    for (const auto& c : cases) {
        // Every case gets its own temporary folder, so nothing left by one case can show up in the
        // walk of the next.
        TempDir tmp;
        const fs::path root = tmp / "root";
        fs::create_directories(root);
        c.before(root);
        // Taken between the two steps: this is the state that gets saved, and everything `change`
        // does afterwards has to come out as the difference.
        const DirSnapshot before = DirSnapshot::take(root.string());
        c.change(root);
        EXPECT_EQ(compare_both_ways(tmp, before, root.string()), "") << c.name;
    }
}

// Without a saved state for the folder (the file names other folders, or an
// empty state of it), everything is created, as against the empty snapshot.
TEST(StreamedComparison, AFolderWithoutASavedStateIsCreatedWhole) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    write_file(root / "a" / "b.txt", "1");
    write_file(root / "c.txt", "1");
    write_file(tmp / "other" / "x", "1");
    const DirSnapshot other = DirSnapshot::take((tmp / "other").string());
    // The reference is computed once against an empty snapshot. It holds for both rounds because
    // the loop writes only the saved file, which lies outside `root`.
    const Outcome w = whole(DirSnapshot(), root.string());
    // In the first round the file knows nothing of `root` and counts 1 folder; in the second it
    // names `root` with a null state and counts 2. Both must lead to the same result.
    for (const bool named : {false, true}) {
        const fs::path file = tmp / "saved.snap";
        std::vector<std::pair<std::string, const DirSnapshot*>> folders{
            {(tmp / "other").string(), &other}};
        if (named) folders.emplace_back(root.string(), nullptr);
        save(file, folders);
        SnapshotFile saved(file.string());
        EXPECT_EQ(saved.folder_count(), named ? 2u : 1u);
        EXPECT_EQ(saved.has_folder(root.string()), named);
        EXPECT_FALSE(saved.has_state(root.string()));
        EXPECT_TRUE(saved.has_state((tmp / "other").string()));
        const Outcome s = streamed(file, root.string());
        EXPECT_TRUE(s.raw == w.raw) << describe(s.raw);
        EXPECT_EQ(s.visited, w.visited);
        EXPECT_EQ(s.walked, w.walked);
    }
    // The walk's errors are the walk's: a missing folder or a file.
    DiffBuilder b;
    EXPECT_THROW(take_and_compare((tmp / "none").string(), {}, nullptr, b), std::system_error);
    EXPECT_THROW(take_and_compare((root / "c.txt").string(), {}, nullptr, b), std::system_error);
}

// Folders that cannot be listed, now or when the state was saved.  The
// super-user is bound by no permission: as such the check runs in a child
// that gives up its privileges.
TEST(StreamedComparison, FoldersThatCannotBeListedNowOrThen) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    write_file(root / "locked" / "inside", "1");
    write_file(root / "locked" / "sub" / "deeper", "1");
    write_file(root / "was locked" / "kept", "1");
    write_file(root / "z" / "after", "1");
    const bool as_root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        // The child that gives up its privileges must still be able to pass through the temporary
        // folder to reach the tree.
        fs::permissions(tmp.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
        }
        // The recursive iterator yields what lies below the folder but not the folder itself, so
        // the top needs its own change of owner.
        ASSERT_EQ(::chown(tmp.path().c_str(), kNobody, kNobody), 0);
    }
    // One folder is unreadable in the saved state and readable now, the other the reverse. "z"
    // sorts after both, so its new file shows whether the comparison keeps its place once it has
    // passed them. The result is empty on success, else a reason.
    const auto check = [&]() -> std::string {
        fs::permissions(root / "was locked", fs::perms::none);
        const DirSnapshot before = DirSnapshot::take(root.string());
        // Makes sure the lock took effect. For a process that permissions do not bind, the folder
        // would be listed as usual and the rest would prove nothing.
        if (!before.find((root / "was locked").string())->unreadable()) return "no unreadable";
        fs::permissions(root / "was locked", fs::perms::owner_all);
        fs::permissions(root / "locked", fs::perms::none);
        write_file(root / "z" / "new", "1");
        std::string why = compare_both_ways(tmp, before, root.string());
        // Permissions come back before returning, because an ordinary user cannot empty a folder
        // that grants no access.
        fs::permissions(root / "locked", fs::perms::owner_all);
        return why;
    };
    if (!as_root) {
        EXPECT_EQ(check(), "");
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process no longer has the right
        // to change its group. The child leaves through _exit so that it runs neither the
        // destructor of `tmp` nor the rest of the test program.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        try {
            const std::string why = check();
            // A failed expectation in the child would not reach the parent's test result, so the
            // reason goes to stderr and the verdict into the exit status.
            if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
            ::_exit(why.empty() ? 0 : 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so this must hold before the next
    // check means anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the comparisons differ; 2: privileges could not be "
                                         "given up; 3: a walk failed";
}

namespace {

// A random tree below `root`, then random changes to it.
class RandomTree {
public:
    RandomTree(const fs::path& root, unsigned seed) : root_(root), rng_(seed) {}

    // Makes `entries` attempts. The tree can end up smaller, since add() does nothing when the
    // chosen name is already taken.
    void grow(int entries) {
        fs::create_directories(root_);
        for (int i = 0; i < entries; ++i) add();
    }

    void change(int times) {
        for (int i = 0; i < times; ++i) {
            // Of the eight outcomes, additions and moves take two each and the other changes one
            // each. A change that finds no suitable entry is skipped, so `times` is an upper
            // limit.
            switch (pick(8)) {
                case 0:
                case 1:
                    add();
                    break;
                case 2: {  // a deletion, of a tree or a file
                    // The root itself is never among the candidates, so the tree can shrink to an
                    // empty root but the root stays.
                    auto p = any(false);
                    if (p) fs::remove_all(*p);
                    break;
                }
                case 3:
                case 4: {  // a move, into another folder or under another name
                    auto from = any(false);
                    if (!from) break;
                    fs::path to_dir = folders().at(pick(folders().size()));
                    // A folder cannot be moved into itself or into its own subtree; rename would
                    // fail with an exception.
                    if (to_dir == *from || is_below(to_dir, *from)) break;
                    fs::path to = to_dir / name();
                    // An existing target is left alone, since a rename onto it could replace it or
                    // fail.
                    if (fs::exists(to)) break;
                    fs::rename(*from, to);
                    break;
                }
                case 5: {  // a file's content
                    auto f = any_file();
                    // Appending keeps the same file and adds 4 bytes, so the size changes even if
                    // the timestamp does not.
                    if (f) std::ofstream(*f, std::ios::app) << "more";
                    break;
                }
                case 6: {  // a kind change
                    auto p = any(false);
                    if (!p) break;
                    // The kind has to be read before the removal, as nothing is left to ask
                    // afterwards.
                    const bool was_dir = fs::is_directory(*p);
                    fs::remove_all(*p);
                    if (was_dir) {
                        write_file(*p, "now a file");
                    } else {
                        write_file(*p / name(), "now inside");
                    }
                    break;
                }
                default: {  // a file replaced by another of the same name
                    auto f = any_file();
                    if (!f) break;
                    // Removing first makes the path a new file rather than a rewritten one. The
                    // filesystem is free to give it the old inode number again, so identity alone
                    // may not reveal the exchange.
                    fs::remove(*f);
                    write_file(*f, "replaced");
                    break;
                }
            }
        }
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
    // Six stems with four digits give 24 names, few enough that the same name often turns up in
    // several folders. One stem is far longer than the others.
    std::string name() {
        static const char* const kNames[] = {
            "a", "b", "c.txt", "photo.jpg", "Notes", "a long name of more than twenty-two bytes"};
        return std::string(kNames[pick(6)]) + std::to_string(pick(4));
    }
    // Works on the text of the paths alone. Against root/a1, root/a1/b0 gives "b0" and counts as
    // below, while root/b0 gives "../b0" and does not. A path equal to `dir` gives "." and counts
    // as below.
    static bool is_below(const fs::path& p, const fs::path& dir) {
        auto rel = p.lexically_relative(dir);
        return !rel.empty() && *rel.begin() != "..";
    }
    std::vector<fs::path> folders() {
        std::vector<fs::path> out{root_};
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            if (e.is_directory()) out.push_back(e.path());
        }
        // Directory iteration has no defined order. Sorting ties an index from pick() to the same
        // path on each run, so a failing seed can be repeated.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<fs::path> all() {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(root_)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Picks among everything below the root, or among the files alone. Returns nothing when there
    // is no candidate, which callers must check before use.
    std::optional<fs::path> any(bool files_only) {
        auto v = all();
        if (files_only) std::erase_if(v, [](const fs::path& p) { return fs::is_directory(p); });
        if (v.empty()) return std::nullopt;
        return v[pick(v.size())];
    }
    std::optional<fs::path> any_file() { return any(true); }
    void add() {
        auto dirs = folders();
        fs::path at = dirs[pick(dirs.size())] / name();
        if (fs::exists(at)) return;
        // About one new entry in three is a folder. The others are files of 0 to 4 bytes, so empty
        // files occur too.
        if (pick(3) == 0) {
            fs::create_directories(at);
        } else {
            write_file(at, std::string(pick(5), 'x'));
        }
    }

    fs::path root_;
    std::mt19937 rng_;
};

}  // namespace

TEST(StreamedComparison, RandomTreesChangedEverywhere) {
    // The seed decides both the tree and the changes, and it is printed on failure so that a
    // single case can be run again.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        TempDir tmp;
        const fs::path root = tmp / "root";
        RandomTree tree(root, seed);
        tree.grow(40);
        const DirSnapshot before = DirSnapshot::take(root.string());
        tree.change(12);
        EXPECT_EQ(compare_both_ways(tmp, before, root.string()), "") << "seed " << seed;
    }
}

// A file of several blocks, with names that end across block boundaries.
TEST(StreamedComparison, AFileOfManyBlocks) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    for (int d = 0; d < 40; ++d) {
        for (int f = 0; f < 60; ++f) {
            // Name lengths vary so that entries do not line up with the blocks: f = 0 gives 150
            // letters, f = 13 gives 150 + 91 % 90 = 151, and the longest has 239, each followed by
            // the number.
            write_file(root / ("folder " + std::to_string(d)) /
                           (std::string(150 + (f * 7) % 90, 'n') + std::to_string(f)),
                       "1");
        }
    }
    const DirSnapshot before = DirSnapshot::take(root.string());
    save(tmp / "size.snap", {{root.string(), &before}});
    // Guards the purpose of the test. An entry takes 41 bytes beside its name, so the 2,400 files
    // alone come to 562,400 bytes, above the 524,288 asked for here. Shorter or fewer names could
    // let the file fit in fewer blocks.
    ASSERT_GT(fs::file_size(tmp / "size.snap"), 2u * 256 * 1024);
    fs::remove_all(root / "folder 3");
    fs::rename(root / "folder 20", root / "folder 7" / "moved");
    write_file(root / "folder 23" / "new", "1");
    EXPECT_EQ(compare_both_ways(tmp, before, root.string()), "");
}

// ---------------------------------------------------------------------------
// The file read a block at a time refuses what the whole read refuses, with
// the same reason, and accepts what it accepts.

namespace {

// Turns the result of a read into text: the known folders found, "(none)" for one without a state,
// or the reason for refusal. "and others" reports folders outside `paths`, as when a damaged byte
// changes a stored path.
std::string outcome_of_codec(const std::string& bytes, const std::vector<std::string>& paths) {
    try {
        auto m = SnapshotCodec::read(bytes);
        std::string out = "read:";
        std::size_t named = 0;
        for (const auto& p : paths) {
            if (!m.count(p)) continue;
            ++named;
            out += " " + p + (m.at(p).empty() ? "(none)" : "");
        }
        if (named != m.size()) out += " and others";
        return out;
    } catch (const SnapshotFormatError& e) {
        return std::string("refused: ") + e.what();
    }
}

// Must build its text exactly as outcome_of_codec does, because the two strings are compared
// whole, reason included. Other exceptions are not caught and fail the test.
std::string outcome_of_file(const fs::path& file, const std::vector<std::string>& paths) {
    try {
        SnapshotFile f(file.string());
        std::string out = "read:";
        std::size_t named = 0;
        for (const auto& p : paths) {
            if (!f.has_folder(p)) continue;
            ++named;
            out += " " + p + (f.has_state(p) ? "" : "(none)");
        }
        if (named != f.folder_count()) out += " and others";
        return out;
    } catch (const SnapshotFormatError& e) {
        return std::string("refused: ") + e.what();
    }
}

}  // namespace

TEST(SnapshotFileInBlocks, RefusesWhatTheWholeReadRefuses) {
    TempDir tmp;
    write_file(tmp / "one" / "a.txt", "1");
    write_file(tmp / "one" / "sub" / "b.txt", "22");
    fs::create_directories(tmp / "two");
    const DirSnapshot one = DirSnapshot::take((tmp / "one").string());
    const DirSnapshot two = DirSnapshot::take((tmp / "two").string());
    const std::vector<std::string> paths{(tmp / "one").string(), (tmp / "two").string(),
                                         (tmp / "three").string()};
    // Three kinds of folder in one file: one with a tree, one that exists but is empty, and one
    // named without a state.
    const std::string good =
        SnapshotCodec::write({{paths[0], &one}, {paths[1], &two}, {paths[2], nullptr}});

    std::vector<std::pair<std::string, std::string>> variants{{"as written", good}};
    for (std::size_t n = 0; n < good.size(); ++n) {
        variants.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
        std::string flipped = good;
        // Inverts two bits, so the byte always differs from the original; 'a' (0x61), for
        // instance, becomes '@' (0x40).
        flipped[n] ^= 0x21;
        variants.emplace_back("flipped at " + std::to_string(n), flipped);
        // With the checksum made to match again, the damage gets past that check and has to be
        // judged by the rules for the content. Some of these variants, such as one with another
        // timestamp, remain readable.
        variants.emplace_back("flipped and resigned at " + std::to_string(n),
                              SnapshotCodec::resign(flipped));
    }
    variants.emplace_back("foreign", std::string("\x89PNG\r\n\x1a\n") + std::string(64, 'x'));
    variants.emplace_back("text", "just some words that are not a snapshot file at all\n");
    // The extra byte goes in ahead of the 8 checksum bytes and the checksum is renewed, so the
    // surplus is the only thing wrong.
    variants.emplace_back("trailing bytes",
                          SnapshotCodec::resign(good.substr(0, good.size() - 8) + "x" +
                                                good.substr(good.size() - 8)));

    int refused = 0;
    for (const auto& [what, bytes] : variants) {
        const fs::path file = tmp / "variant.snap";
        // All variants share one file name, so the old content is cut off; the tail of a longer
        // variant must not remain behind a shorter one.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const std::string codec = outcome_of_codec(bytes, paths);
        EXPECT_EQ(outcome_of_file(file, paths), codec) << what;
        refused += codec.starts_with("refused") ? 1 : 0;
    }
    // Most variants are damage, and refused.
    EXPECT_GT(refused, static_cast<int>(variants.size()) / 2);
    EXPECT_THROW(SnapshotFile((tmp / "missing.snap").string()), std::system_error);
}

// ---------------------------------------------------------------------------
// The recorded entry: the name's last byte holds the kind and the
// unreadable flag beside the size of a name held in place.

TEST(RecordedEntry, NamesOfEveryLengthKeepTheirFlagsAndFields) {
    // Checked when compiling: a field that makes the entry larger than 64 bytes stops the build.
    static_assert(sizeof(Node) <= 64);
    // Device numbers from zero to the largest, including one that does not fit in 32 bits. The
    // name length chooses among them, so they alternate along the loop.
    const std::uint64_t kDevs[] = {0, 2049, (std::uint64_t{1} << 40) + 7,
                                   std::numeric_limits<std::uint64_t>::max()};
    // Every length from 0 to 40, where a name goes from being held in place to being held
    // elsewhere, then steps of 37: 77, 114 and so on up to 299.
    for (std::size_t len = 0; len <= 300; len += (len < 40 ? 1 : 37)) {
        const std::string text = std::string(len, 'n');
        for (int flags = 0; flags < 4; ++flags) {
            const bool is_dir = flags & 1;
            const bool unreadable = flags & 2;
            // Size and time are negative here, the time close to the lowest value, so a field that
            // lost its sign or its upper bits would be noticed.
            const FileStat st{kDevs[len % 4], 1000 + len, -static_cast<std::int64_t>(len),
                              std::numeric_limits<std::int64_t>::min() + 5, is_dir};
            Node n(text, st, unreadable);
            auto holds = [&](const Node& m, const std::string& name) {
                return m.name == name && m.name.size() == name.size() && m.stat() == st &&
                       m.is_dir() == is_dir && m.unreadable() == unreadable;
            };
            ASSERT_TRUE(holds(n, text)) << len << " " << flags;
            // From here the entry passes through copy construction, move construction and copy
            // assignment in turn, and each has to carry name, fields and flags over intact.
            Node copy = n;
            EXPECT_TRUE(holds(copy, text)) << len << " " << flags;
            Node moved = std::move(copy);
            EXPECT_TRUE(holds(moved, text)) << len << " " << flags;
            Node assigned;
            assigned = moved;
            EXPECT_TRUE(holds(assigned, text)) << len << " " << flags;
            // Other text of another length keeps the flags.
            const std::string other = std::string(300 - len, 'o');
            assigned.name = other;
            EXPECT_TRUE(holds(assigned, other)) << len << " " << flags;
            // The source points into the storage being assigned to, so the assignment must not
            // release or overwrite that text before it has been copied.
            assigned.name = assigned.name.view();  // its own text
            EXPECT_TRUE(holds(assigned, other)) << len << " " << flags;
            // Each flag alone.
            assigned.set_unreadable(!unreadable);
            EXPECT_EQ(assigned.unreadable(), !unreadable);
            EXPECT_EQ(assigned.is_dir(), is_dir);
            EXPECT_EQ(assigned.name, other);
            FileStat flipped = st;
            flipped.is_dir = !is_dir;
            // set_stat brings a new kind with it but must leave the unreadable flag as it was just
            // set, and the name too.
            assigned.set_stat(flipped);
            EXPECT_EQ(assigned.is_dir(), !is_dir);
            EXPECT_EQ(assigned.unreadable(), !unreadable);
            EXPECT_EQ(assigned.name, other);
        }
    }
}

namespace {

// Writes the lowest byte first: le(260, 4) gives 04 01 00 00. `bytes` may be at most 8, as a
// larger shift would be undefined.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

struct RawEntry {
    std::string name;
    std::uint64_t dev, ino;
    std::int64_t size, mtime;
    std::uint8_t flags;  // 1: folder, 2: unreadable
    // Counts direct children only; what lies deeper is counted by the folder that holds it.
    std::uint32_t entries;
};

// Lays out an entry by hand, without SnapshotCodec, so that a change of the format cannot pass
// unnoticed by altering writer and reader alike. Negative values go in as two's complement: -1
// becomes eight ff bytes.
std::string raw_entry(const RawEntry& e) {
    return le(e.name.size(), 4) + e.name + le(e.dev, 8) + le(e.ino, 8) +
           le(static_cast<std::uint64_t>(e.size), 8) + le(static_cast<std::uint64_t>(e.mtime), 8) +
           le(e.flags, 1) + le(e.entries, 4);
}

}  // namespace

// The file as laid out byte by byte (magic, version 1, folders, entries in
// walk order, checksum) is read, and written again byte for byte: names of
// every length, devices of every size, every flag.
TEST(RecordedEntry, TheFileLayoutIsReadAndWrittenAsBefore) {
    std::vector<RawEntry> files;
    // Names of one repeated letter are distinct and already sorted by length. Going beyond 255
    // makes the name's size need a second byte.
    for (std::size_t len = 1; len <= 260; ++len) {
        const std::uint64_t dev = len % 3 == 0   ? 0
                                  : len % 3 == 1 ? std::numeric_limits<std::uint64_t>::max() - len
                                                 : 64768 + len;
        files.push_back({std::string(len, 'f'), dev, len, static_cast<std::int64_t>(len * 3),
                         -static_cast<std::int64_t>(len), 0, 0});
    }
    const std::vector<RawEntry> folders = {
        {"dir", 5, 9001, 4096, 77, 1, 1},
        {"locked", 5, 9002, 4096, 78, 3, 0},
    };
    const std::string root = "/some/watched folder";
    // The length is given explicitly for the 8 opening bytes. The last number counts all entries:
    // root, two folders, "inner" and 260 files make 264.
    std::string body = std::string("OCWSNAP\x1a", 8) + le(1, 4) + le(1, 4) + le(root.size(), 4) +
                       root + le(1 + 2 + 1 + files.size(), 8);
    // The root's entry has an empty name, since its path stands in the header. Its 262 children
    // are the two folders and the files; "inner" belongs to "dir".
    body += raw_entry({"", 5, 9000, 4096, 76, 1, static_cast<std::uint32_t>(2 + files.size())});
    body += raw_entry(folders[0]);
    // A folder's content follows it directly, before its next sibling, so this entry has to stand
    // between "dir" and the files.
    body += raw_entry({"inner", 6, 1, 0, 0, 0, 0});
    // The files sort after "dir" and before "locked" ('f' < 'l').
    for (const auto& f : files) body += raw_entry(f);
    body += raw_entry(folders[1]);
    // Eight zero bytes hold the place of the checksum, which resign then fills in.
    const std::string bytes = SnapshotCodec::resign(body + le(0, 8));

    const auto read = SnapshotCodec::read(bytes);
    ASSERT_EQ(read.size(), 1u);
    const DirSnapshot& snap = read.at(root);
    const Node* dir = snap.find(root + "/dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->is_dir());
    EXPECT_FALSE(dir->unreadable());
    EXPECT_EQ(dir->children.size(), 1u);
    const Node* locked = snap.find(root + "/locked");
    ASSERT_NE(locked, nullptr);
    EXPECT_TRUE(locked->is_dir() && locked->unreadable());
    for (const auto& f : files) {
        const Node* n = snap.find(root + "/" + f.name);
        ASSERT_NE(n, nullptr) << f.name.size();
        EXPECT_EQ(n->stat(), (FileStat{f.dev, f.ino, f.size, f.mtime, false})) << f.name.size();
        EXPECT_FALSE(n->unreadable());
    }
    // Writing must give back the very same bytes, checksum included, so files stay exchangeable in
    // both directions and not merely readable.
    EXPECT_EQ(SnapshotCodec::write({{root, &snap}}), bytes);
}
