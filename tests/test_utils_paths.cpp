// File-type glyphs and the path helpers of the utilities module.
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include "utils/files.h"

using namespace orvacloud;

namespace {

// The type is compared without regard to letter case, and only "application" goes on to look at
// the extension. A full type such as "audio/mpeg" is not a main type, so x.mp3 gets the fallback
// glyph there, just as it does with an empty type.
TEST(UtilsFileIcon, ChoosesTheKindByMainTypeThenByExtension) {
    struct Case {
        const char* name;
        const char* mime;
        const char* glyph;
    } cases[] = {
        {"x", "AUDIO", "B"},
        {"x", "Video", "g"},
        {"a.docx", "image", "\xC8\xB4"},  // the extension counts under "application" only
        {"anything", "text", "\xC3\xB6"},
        {"whatever.pdf", "folder", "{"},
        {"R.PDF", "application", "\xC3\xA6"},
        {"s.PPTX", "application", "\xC3\xB7"},
        {"m.mkv", "application", "g"},
        {"f.flac", "application", "B"},
        {"p.tiff", "application", "\xC8\xB4"},
        {"w.doc", "application", "\xC2\xAA"},
        {"t.xlsx", "application", "\xC3\xB8"},
        {"a.jpg.txt", "application", "\xC3\xB6"},
        {"a.tar.gz", "application", "\xC3\xB3"},
        {"noext", "application", "\xC3\xB3"},
        {".hidden", "application", "\xC3\xB3"},
        {"ends.", "application", "\xC3\xB3"},
        {"dir.png/file", "application", "\xC3\xB3"},
        {"x.mp3", "audio/mpeg", "\xC3\xB3"},
        {"x.mp3", "", "\xC3\xB3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.mime);
        EXPECT_EQ(utils::get_file_icon(c.name, c.mime).first, c.glyph);
    }
    // The second half of the pair is the colour. A folder has one of its own, while the archive
    // gets {0, 0, 0, 1}.
    EXPECT_EQ(utils::get_file_icon("any", "folder").second, (utils::IconColor{1, 0.78, 0.08, 1}));
    EXPECT_EQ(utils::get_file_icon("a.zip", "application").second, (utils::IconColor{0, 0, 0, 1}));
}

// A path matches when it is a member of the set or lies below one. Whole components are compared,
// so /x/a does not cover /x/ab, and a member's own parent /x does not match either.
TEST(UtilsPaths, FindParentExistsComparesWholePaths) {
    const std::set<std::string> set{"/x/a", "/data/q"};
    EXPECT_TRUE(utils::find_parent_exists("/x/a", set));
    EXPECT_TRUE(utils::find_parent_exists("/x/a/b/c.txt", set));
    // Dot components are resolved before comparing: this path becomes /x/a/c, which is below /x/a.
    EXPECT_TRUE(utils::find_parent_exists("/x/a/./b/../c", set));
    EXPECT_FALSE(utils::find_parent_exists("/x/ab", set));
    EXPECT_FALSE(utils::find_parent_exists("/x", set));
    EXPECT_FALSE(utils::find_parent_exists("/X/A/b", set));
    EXPECT_FALSE(utils::find_parent_exists("/x/a", {}));
    // The root already ends in a separator, so adding another before a prefix comparison would
    // miss every path below it.
    EXPECT_TRUE(utils::find_parent_exists("/anything", {"/"}));

    // Where names ignore letter case the comparison does too, by whole components.
    ::setenv("ORVACLOUD_PATHS_IGNORE_CASE", "1", 1);
    // The same call returned false a few lines up, so the variable is read at call time and not
    // kept from an earlier call. It is unset again afterwards because later tests share the
    // process.
    EXPECT_TRUE(utils::find_parent_exists("/X/A/b", set));
    EXPECT_TRUE(utils::find_parent_exists("/DATA/Q", set));
    EXPECT_FALSE(utils::find_parent_exists("/X/AB", set));
    ::unsetenv("ORVACLOUD_PATHS_IGNORE_CASE");
}

// On Linux a backslash is a letter of a file name, not a separator: the
// name keeps it and its folder is the one the slash names.
TEST(UtilsPaths, BackslashIsPartOfALinuxName) {
    EXPECT_EQ(utils::local_basename("/sync/Q1\\Q2 report.txt"), "Q1\\Q2 report.txt");
    EXPECT_EQ(utils::local_dirname("/sync/Q1\\Q2 report.txt"), "/sync");
    EXPECT_EQ(utils::local_basename("/sync/dir\\"), "dir\\");
    // The trailing backslash does not count as a separator, so a slash is still added after it.
    EXPECT_EQ(utils::join_path("/sync/a\\", "b"), "/sync/a\\/b");
}

TEST(UtilsPaths, SafeComponentsAndContainment) {
    // The last name gives its length of 4 because a string built from the bare literal would end
    // before the NUL and become the acceptable name "nul".
    const std::vector<std::string> bad_names{
        "", ".", "..", "a/b", "a\\b", "line\nbreak", "del\x7f", std::string("nul\0", 4)};
    for (const auto& bad : bad_names) EXPECT_FALSE(utils::is_safe_component(bad)) << bad;
    // Only the exact names "." and ".." are special; "..." and "..a" are ordinary file names.
    for (const std::string good : {"a", "...", "..a", "name with spaces.txt", "\xC3\xA9t\xC3\xA9"})
        EXPECT_TRUE(utils::is_safe_component(good)) << good;

    EXPECT_TRUE(utils::is_within("/s/root", "/s/root"));
    EXPECT_TRUE(utils::is_within("/s/root/", "/s/root/a/b"));
    // Containment is decided after resolving "..": this becomes /s/root/b and stays inside, while
    // /s/root/../other becomes /s/other and falls outside.
    EXPECT_TRUE(utils::is_within("/s/root", "/s/root/a/../b"));
    EXPECT_FALSE(utils::is_within("/s/root", "/s/root/../other"));
    EXPECT_FALSE(utils::is_within("/s/root", "/s/rootx/a"));
    EXPECT_FALSE(utils::is_within("/s/root", "/s"));

    // The argument order is the reverse of is_within: here the path comes first and the folder
    // second.
    EXPECT_TRUE(utils::is_same_or_below("/x/a", "/x/a"));
    EXPECT_TRUE(utils::is_same_or_below("/x/a/b", "/x/a/"));
    EXPECT_FALSE(utils::is_same_or_below("/x/ab", "/x/a"));
    EXPECT_EQ(utils::join_path("/s/", "a"), "/s/a");
    EXPECT_EQ(utils::join_path("/s", "a"), "/s/a");
    // The trailing slash is ignored; otherwise the last component would be empty.
    EXPECT_EQ(utils::last_component("/s/Quarterly Reports 2024/"), "Quarterly Reports 2024");
}

TEST(UtilsText, LengthsCountCharactersNotBytes) {
    const std::string s = "\xC3\x89milie-Fran\xC3\xA7oise";  // Émilie-Françoise
    // The text takes 18 bytes for 16 characters, since two of its letters need two bytes each.
    EXPECT_EQ(utils::char_length(s), 16u);
    EXPECT_EQ(utils::char_prefix(s, 8), "\xC3\x89milie-F");
    EXPECT_EQ(utils::char_suffix(s, 4), "oise");
    // Cutting by bytes would return half a letter here; the suffix has to step back over the whole
    // two-byte sequence.
    EXPECT_EQ(utils::char_suffix("\xC3\xA7\xC3\xA7", 1), "\xC3\xA7");
    EXPECT_EQ(utils::char_prefix("abc", 10), "abc");
    EXPECT_EQ(utils::char_suffix("abc", 10), "abc");
}

// Names the service cannot take, and how such a name is shown: every byte
// outside well-formed UTF-8 (overlong forms, surrogates, cut sequences,
// code points past U+10FFFF) becomes U+FFFD.
TEST(UtilsText, NamesTheServiceCannotTakeAndHowTheyAreShown) {
    struct Case {
        const char* name;
        // Kept apart from the reason because a name can be valid UTF-8 and still be refused, as
        // the backslash and tab rows show.
        bool utf8;
        const char* reason;  // nullptr: syncable
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"plain.txt", true, nullptr, "plain.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, nullptr,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad\xFF.txt", false, "its name is not valid UTF-8 text", "bad\xEF\xBF\xBD.txt"},
        {"over\xC0\xAF", false, "its name is not valid UTF-8 text", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"sur\xED\xA0\x80", false, "its name is not valid UTF-8 text",
         "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut\xE2\x82", false, "its name is not valid UTF-8 text", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"big\xF4\x90\x80\x80", false, "its name is not valid UTF-8 text",
         "big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\\b.txt", true, "its name contains a backslash (\\)", "a\\b.txt"},
        {"tab\there", true, "its name contains a control character", "tab\there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::is_valid_utf8(c.name), c.utf8);
        const auto why = utils::unsyncable_name_reason(c.name);
        // A syncable name has no reason at all, so both sides are turned into an empty string for
        // the comparison.
        EXPECT_EQ(why.value_or(""), c.reason ? c.reason : "");
        // The name repair mends a backslash, none of the others.
        const bool backslash = std::string_view(c.name).find('\\') != std::string_view::npos;
        EXPECT_EQ(utils::unmendable_name_reason(c.name).value_or(""),
                  backslash ? "" : why.value_or(""));
        // Each bad byte gets its own replacement character, so the cut sequence E2 82 is shown as
        // two. A tab or backslash is valid text and is shown unchanged.
        EXPECT_EQ(utils::printable_text(c.name), c.shown);
    }
}

}  // namespace

// The name is "OC-", up to eight characters of the first name, a dash and the last four of the id:
// "Meenakshi S" with u-1001 gives OC-Meenaksh-1001. A separator or quote in the first name drops
// that whole part, while in the id only the offending characters go, so "a/b:" gives "ab".
TEST(UtilsPaths, SyncFolderNameIsAlwaysOneComponent) {
    struct Case {
        // A missing first name and an empty one give the same result, an empty middle part.
        std::optional<std::string> first;
        std::string id;
        const char* name;
    } cases[] = {
        {"Meenakshi S", "u-1001", "OC-Meenaksh-1001"},
        {"", "u-1234", "OC--1234"},
        {std::nullopt, "12", "OC--12"},
        {"..", "u-1234", "OC-..-1234"},
        {"../../x", "u-1234", "OC--1234"},
        {"a\\b", "u-1234", "OC--1234"},
        {"Ann\"", "u-1234", "OC--1234"},
        {"Ann", "a/b:", "OC-Ann-ab"},
    };
    for (const auto& c : cases) {
        const std::string name = utils::sync_folder_name(c.first, c.id);
        EXPECT_EQ(name, c.name);
        // ".." may stay as the middle part because OC-..-1234 as a whole is an ordinary name.
        EXPECT_TRUE(utils::is_safe_component(name)) << name;
    }
}
