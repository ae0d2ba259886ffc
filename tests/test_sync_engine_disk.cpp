// Disk operations of the sync engine, the listing addresses and the header
// texts: the parts of the delta run that decide alone.
#include <gtest/gtest.h>

#include "orvacloud_services/nms_listing.h"
#include "support/service_double.h"
#include "support/temp_dir.h"
#include "sync_engine/delta_internal.h"
#include "sync_engine/disk_ops.h"
#include "utils/files.h"

namespace orvacloud::testing {
namespace {

namespace fs = std::filesystem;
using sync_engine::Content;
using sync_engine::DiskOutcome;
using sync_engine::SyncFolder;

// Two sibling folders share one temporary directory: root_ plays the sync folder and outside_ a
// place the engine must never touch. keep.txt is the witness, because a test that finds it gone or
// changed has caught an operation leaving root_.
class SyncDisk : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path() / "sync";
        outside_ = tmp_.path() / "outside";
        fs::create_directories(root_ / "A");
        fs::create_directories(outside_);
        write_file(outside_ / "keep.txt", "keep");
    }
    TempDir tmp_;
    fs::path root_, outside_;
};

// A path is judged by where its parent folders really lead, while its last part is not followed.
// So a link inside the sync folder may itself be handled, but nothing reached through it.
TEST_F(SyncDisk, TargetsOutsideTheSyncFolderAreRefused) {
    SyncFolder sync(root_);
    fs::create_directory_symlink(outside_, root_ / "A" / "link");
    EXPECT_TRUE(sync.contains(root_ / "A" / "f.txt"));
    // As plain text this path starts with root_, and only resolving ".." shows that it ends in
    // outside_. A bare prefix comparison would let it pass.
    EXPECT_FALSE(sync.contains(root_ / ".." / "outside" / "keep.txt"));
    EXPECT_FALSE(sync.contains(root_ / "A" / "link" / "keep.txt"));  // through a link
    EXPECT_TRUE(sync.contains(root_ / "A" / "link"));                // the link itself
    EXPECT_EQ(sync_engine::remove_item(sync, root_ / "A" / "link" / "keep.txt").kind,
              DiskOutcome::Kind::refused);
    // The sync folder itself is refused as a target, although everything below it may be removed.
    EXPECT_EQ(sync_engine::remove_item(sync, root_).kind, DiskOutcome::Kind::refused);
    // The source is inside and only the target is not, so a move has to check both of its ends.
    EXPECT_EQ(sync_engine::move_item(sync, root_ / "A", outside_ / "A").kind,
              DiskOutcome::Kind::refused);
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(SyncDisk, RemovingAFolderRemovesLinksButNotWhatTheyPointAt) {
    SyncFolder sync(root_);
    fs::create_directory_symlink(outside_, root_ / "A" / "link");
    write_file(root_ / "A" / "f.txt", "f");
    EXPECT_EQ(sync_engine::remove_item(sync, root_ / "A").kind, DiskOutcome::Kind::done);
    EXPECT_FALSE(fs::exists(root_ / "A"));
    // Removing A must delete the link as an entry of its own; a walk that descended into it would
    // have emptied outside_.
    EXPECT_EQ(read_file(outside_ / "keep.txt"), "keep");
}

// The user swaps a folder for a link to another place (the folder moved
// there) while the client removes the folder tree above it as the service
// removed it: what the link leads to is none of the sync folder's, and
// stays, also where it holds the recorded names and contents.
TEST_F(SyncDisk, RemovingARecordedTreeNeverReachesThroughAFolderSwappedForALink) {
    SyncFolder sync(root_);
    // Both trees get the same names and contents, so after the swap a comparison of size and hash
    // would match the files outside as well. Only a check of where the path leads can save them.
    for (const fs::path& base : {root_ / "A" / "B", outside_ / "B"}) {
        write_file(base / "f.txt", "recorded");
        write_file(base / "C" / "g.txt", "recorded too");
    }
    sync_engine::RecordedTree recorded;
    // The record lists each folder and, for each file, its size and hash: "recorded" has 8 bytes
    // and "recorded too" has 12. The hashes are taken here, before the hook below moves the files
    // away.
    recorded.folders = {(root_ / "A").string(), (root_ / "A" / "B").string(),
                        (root_ / "A" / "B" / "C").string()};
    recorded.files[(root_ / "A" / "B" / "f.txt").string()] =
        Content{8, utils::get_file_hash(root_ / "A" / "B" / "f.txt")};
    recorded.files[(root_ / "A" / "B" / "C" / "g.txt").string()] =
        Content{12, utils::get_file_hash(root_ / "A" / "B" / "C" / "g.txt")};
    // Once the walk has listed A, A becomes a link to where B lives now.
    const fs::path moved = tmp_.path() / "moved-A";
    // The hook serves as a timer, not as a fault: it returns an empty optional, so the operation
    // goes on. When the walk is about to list A/B, A is renamed away and replaced by a link to
    // outside_, which makes root_/A/B resolve to outside_/B. The check on moved lets the swap
    // happen only once.
    sync_engine::set_disk_fault([&](std::string_view op, const fs::path& path) {
        if (op == "list" && path == root_ / "A" / "B" && !fs::exists(moved)) {
            fs::rename(root_ / "A", moved);
            fs::create_directory_symlink(outside_, root_ / "A");
        }
        return std::optional<std::error_code>();
    });
    std::vector<fs::path> kept;
    const auto out = sync_engine::remove_recorded(sync, root_ / "A", recorded, &kept);
    // The hook is held outside this test and refers to its local variables, so it has to be
    // cleared before they go out of scope.
    sync_engine::set_disk_fault({});
    // The exact kind is left open; what counts is that an interrupted removal is not reported as
    // done.
    EXPECT_NE(out.kind, DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(outside_ / "B" / "f.txt"), "recorded");
    EXPECT_EQ(read_file(outside_ / "B" / "C" / "g.txt"), "recorded too");
    EXPECT_EQ(read_file(outside_ / "keep.txt"), "keep");
    // Neither the user's new link nor the folder moved away may fall victim to the removal.
    EXPECT_TRUE(fs::is_symlink(root_ / "A"));
    EXPECT_TRUE(fs::exists(moved / "B" / "f.txt"));
}

TEST_F(SyncDisk, MoveNeverReplacesAndCaseOnlyRenameIsNoClash) {
    SyncFolder sync(root_);
    write_file(root_ / "A" / "a.txt", "incoming");
    write_file(root_ / "B" / "a.txt", "local");
    // The target name is taken. The incoming file gets it, and the local file steps aside to "a
    // (conflict).txt", so neither content is lost.
    auto out = sync_engine::move_item(sync, root_ / "A" / "a.txt", root_ / "B" / "a.txt");
    ASSERT_EQ(out.kind, DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(root_ / "B" / "a.txt"), "incoming");
    EXPECT_EQ(read_file(root_ / "B" / "a (conflict).txt"), "local");

    write_file(root_ / "B" / "c.txt", "c");
    // Where the file system ignores case, C.txt already seems to exist, but it is the source
    // itself. Treating it as an occupant would set the file aside under a conflict name.
    out = sync_engine::move_item(sync, root_ / "B" / "c.txt", root_ / "B" / "C.txt");
    ASSERT_EQ(out.kind, DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(root_ / "B" / "C.txt"), "c");
    EXPECT_FALSE(fs::exists(root_ / "B" / "C (conflict).txt"));
    // Missing folders on the way are made.
    out = sync_engine::move_item(sync, root_ / "B" / "C.txt", root_ / "X" / "Y" / "C.txt");
    EXPECT_EQ(out.kind, DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(root_ / "X" / "Y" / "C.txt"), "c");
}

TEST_F(SyncDisk, SameContentCopyChecksTheSourceAndKeepsForeignFiles) {
    SyncFolder sync(root_);
    write_file(root_ / "A" / "src.txt", "hello");
    utils::Md5 md5;
    md5.update("hello");
    // Expected content is a size with the MD5 as hex text, here the 5 bytes of "hello".
    const Content expected{5, md5.hex()};

    // A source edited since it was recorded is not spread.
    write_file(root_ / "A" / "edited.txt", "jello");
    // "jello" also has 5 bytes, so the size agrees and only the hash reveals the edit. The source
    // then counts as absent, and no target is created.
    EXPECT_EQ(sync_engine::copy_verified(sync, root_ / "A" / "edited.txt", root_ / "A" / "d1.txt",
                                         expected)
                  .kind,
              DiskOutcome::Kind::absent);
    EXPECT_FALSE(fs::exists(root_ / "A" / "d1.txt"));

    // A foreign file at the target is kept under a conflict name.
    write_file(root_ / "A" / "d2.txt", "mine");
    EXPECT_EQ(
        sync_engine::copy_verified(sync, root_ / "A" / "src.txt", root_ / "A" / "d2.txt", expected)
            .kind,
        DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(root_ / "A" / "d2.txt"), "hello");
    EXPECT_EQ(read_file(root_ / "A" / "d2 (conflict).txt"), "mine");

    // The object's own previous version is replaced in place.
    write_file(root_ / "A" / "d3.txt", "old");
    utils::Md5 old;
    old.update("old");
    // The last argument names the content the target may hold and still be overwritten. "old"
    // matches it by its 3 bytes and hash, so no conflict copy is made; the call for d2.txt passed
    // no such content.
    EXPECT_EQ(sync_engine::copy_verified(sync, root_ / "A" / "src.txt", root_ / "A" / "d3.txt",
                                         expected, Content{3, old.hex()})
                  .kind,
              DiskOutcome::Kind::done);
    EXPECT_EQ(read_file(root_ / "A" / "d3.txt"), "hello");
    EXPECT_FALSE(fs::exists(root_ / "A" / "d3 (conflict).txt"));
}

TEST(NmsListing, NextPageLinksStayOnTheServiceAddress) {
    ServiceDouble service;
    service.apply_config();
    const std::string base = service.base_url() + "storage/";
    struct Case {
        std::string link;
        std::optional<std::string> url;
    };
    // Relative links and links rooted at /storage/ resolve below base. A link starting with "@" is
    // appended after the slash that ends base, so it stays a path and cannot turn the host into
    // user information. Links that name a host are refused, and so is the service's own host under
    // another scheme: base.substr(5) drops "http:" to build that case. A line break inside a link
    // refuses it too.
    const std::vector<Case> cases = {
        {"sync/delta?lastSyncDate=5&page=2", base + "sync/delta?lastSyncDate=5&page=2"},
        {"/storage/sync/delta?page=3", base + "sync/delta?page=3"},
        {"@evil.example/x?page=2", base + "@evil.example/x?page=2"},
        {"//evil.example/storage/sync/delta?page=2", std::nullopt},
        {"http://evil.example/storage/sync/delta?page=2", std::nullopt},
        {"https:" + base.substr(5) + "sync/delta?page=2", std::nullopt},
        {"sync/delta\n?page=2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nms::next_page_url(c.link), c.url) << c.link;
    }
    // The first page parameter wins, its value must be a number, and the name must match in full,
    // so "pages" does not count.
    EXPECT_EQ(nms::page_of_link("x?a=1&page=12&page=3"), 12);
    EXPECT_EQ(nms::page_of_link("x?page=two"), std::nullopt);
    EXPECT_EQ(nms::page_of_link("x?pages=2"), std::nullopt);
}

TEST(DeltaHeader, NameInitialsAndEmailTexts) {
    using sync_engine::delta_detail::header_texts;
    struct Case {
        std::optional<std::string> first, last, email;
        std::string name, initials, shown_email;
    };
    // The lengths of both names decide whether the last name is shown: 16 + 1 = 17 keeps it, while
    // 18 + 1 = 19 and 9 + 15 = 24 drop it. The first name is cut to 15 letters either way, and
    // initials come from the uncut names. A missing first name gives no name at all, whereas an
    // empty one lets the last name stand alone. An address is put in lower case; one of 22
    // characters is shown whole, one of 26 has its domain replaced by dots.
    const std::vector<Case> cases = {
        {"sebastian", "vandermeerhoven", std::nullopt, "Sebastian", "SV", ""},
        {"ana", "LEE", std::nullopt, "Ana Lee", "AL", ""},
        {"alexandrinabellaxy", "b", std::nullopt, "Alexandrinabell", "AB", ""},
        {"alexandrinabella", "b", std::nullopt, "Alexandrinabell B", "AB", ""},
        {"jo", std::nullopt, std::nullopt, "Jo", "JO", ""},
        {"", "", std::nullopt, "", "", ""},
        {"", "smith", std::nullopt, "Smith", "S", ""},
        {std::nullopt, "x", "Short.Name@Example.com", "", "", "short.name@example.com"},
        {std::nullopt, std::nullopt, "abcdefghijklmnopqrstu@x.de", "", "",
         "abcdefghijklmnopqrstu@..."},
    };
    for (const auto& c : cases) {
        auto t = header_texts(c.first, c.last, c.email);
        EXPECT_EQ(t.name, c.name) << c.first.value_or("-");
        EXPECT_EQ(t.initials, c.initials) << c.first.value_or("-");
        EXPECT_EQ(t.email, c.shown_email) << c.email.value_or("-");
    }
}

}  // namespace
}  // namespace orvacloud::testing
