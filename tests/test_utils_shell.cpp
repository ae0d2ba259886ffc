// The Explorer verbs and the navigation-pane entry, read back from the
// registry store key by key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "platform/platform.h"
#include "platform/registry.h"
#include "shared_state/config.h"
#include "shared_state/state.h"
#include "support/init_env.h"
#include "utils/shell.h"

namespace orvacloud::platform::registry {
// For the comparisons below.
bool operator==(const RegValue& a, const RegValue& b) {
    // The type counts as well as the data, since a test below tells a REG_SZ target from a
    // REG_EXPAND_SZ one holding a path.
    return a.data == b.data && a.type == b.type;
}
// GoogleTest finds this function by the namespace of its argument, so it has to live beside
// RegValue; without it a failed comparison would not show readable values.
void PrintTo(const RegValue& v, std::ostream* os) { *os << "(" << v.data << ", " << v.type << ")"; }
}  // namespace orvacloud::platform::registry

namespace orvacloud::testing {
namespace {

namespace reg = platform::registry;
using reg::RegValue;

// Verbs for folders are kept under Directory and those for files under "*". Both strings end in a
// backslash so that a verb name can be appended directly.
const std::string kVerbs = "Software\\Classes\\Directory\\shell\\";
const std::string kFiles = "Software\\Classes\\*\\shell\\";
// The same identifier appears in the NameSpace key and in kClsid below, so the three must change
// together.
const std::string kEntry = "Software\\Classes\\CLSID\\{5B8E3C1A-6F2D-4E7B-9A41-0C3D2E1F7A65}";
const std::string kNameSpace =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\{5B8E3C1A-6F2D-"
    "4E7B-9A41-0C3D2E1F7A65}";
const std::string kStartPanel =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
const std::string kClsid = "{5B8E3C1A-6F2D-4E7B-9A41-0C3D2E1F7A65}";

// Each test writes through the shell helpers and reads the registry store back. The fixture
// selects the Windows branch, gives the folder variables fixed Windows paths so that expected
// strings can be spelled out, and can make one chosen registry operation fail to exercise the
// rollback.
class ShellIntegration : public InitEnvironment {
protected:
    void SetUp() override {
        InitEnvironment::SetUp();
        // The Explorer verbs and the registry entry of the Windows branch.
        ::setenv("ORVACLOUD_PLATFORM", "win32", 1);
        load_started_config();
        for (const auto& [k, v] : env_) {
            const char* old = std::getenv(k.c_str());
            // The old value is copied before setenv runs, because the pointer from getenv may not
            // survive the change. An unset variable is stored as nullopt, so TearDown can unset it
            // again instead of leaving it empty.
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            // LOCALAPPDATA keeps the value it has at this point; the verb test reads it back to
            // build its expected condition.
            if (k != "LOCALAPPDATA") ::setenv(k.c_str(), v.c_str(), 1);
        }
        // These two values end up as the fourth and fifth arguments after the handler in each
        // verb's command line.
        initialize::device_details().set("platformType", "Windows10");
        initialize::device_details().set("platformVersion", "10.0.19045");
    }
    void TearDown() override {
        // The hook is shared by the whole process and would make registry calls of later tests
        // fail.
        reg::set_fault_hook(nullptr);
        for (const auto& [k, v] : saved_) {
            if (k == "LOCALAPPDATA") continue;
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
        InitEnvironment::TearDown();
    }
    // An empty name reads the key's default value.
    static RegValue value(const std::string& key, const std::string& name) {
        return reg::read_value(key, name);
    }
    utils::ShellValues values() const {
        // shell_values gives nothing when the handler file is missing, so the file has to exist
        // before the call.
        write_file(tmp().path() / "bin" / "oc-context-menu", "");
        auto v = utils::shell_values("2.0.1~1.8", tmp().path() / "bin");
        EXPECT_TRUE(v.has_value());
        // An ASSERT cannot be used in a function that returns a value, so after a failed
        // expectation an empty result is returned instead of reading an empty optional.
        return v.value_or(utils::ShellValues{});
    }
    // Fails the registry write that `name` names (a value name or a key).
    static void fail_at(const std::string& operation, const std::string& name) {
        reg::set_fault_hook(
            [=](const std::string& op, const std::string& key, const std::string& value_name) {
                // The whole name or the whole key path must match, so failing one key does not
                // also fail the keys below it.
                if (op == operation && (value_name == name || key == name)) {
                    throw reg::RegistryError("access denied");
                }
            });
    }

    std::vector<std::pair<std::string, std::string>> env_{
        {"USERPROFILE", "C:\\Users\\ann"},     {"SYSTEMROOT", "C:\\Windows"},
        {"PROGRAMW6432", "C:\\Program Files"}, {"PROGRAMFILES(x86)", "C:\\Program Files (x86)"},
        {"PROGRAMDATA", "C:\\ProgramData"},    {"LOCALAPPDATA", ""}};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ShellIntegration, RegistersSixVerbsWithQuotedCommandLinesAndTheNavigationTarget) {
    // The entry is registered with an empty folder first, so the target checked further down can
    // only come from register_shell_integration.
    utils::add_navigation_pane("");
    const auto v = values();
    utils::register_shell_integration("C:\\Users\\ann\\OC-Ann-1234", v);

    const std::string local = *platform::env("LOCALAPPDATA");
    // The condition hides the verbs on the system folders, the user's home and the sync folder
    // itself. It is compared as exact text, including the extra spaces around the second ":=".
    const std::string applies =
        "NOT (System.ItemPathDisplay:=\"C:\\Users\" OR System.ItemPathDisplay := "
        "\"C:\\Users\\ann\" OR System.ItemPathDisplay:=\"C:\\Users\\ann\\OC-Ann-1234\" OR "
        "System.ItemPathDisplay:=\"C:\\Windows\" OR "
        "System.ItemPathDisplay:=\"C:\\Windows\\System32\" "
        "OR System.ItemPathDisplay:=\"C:\\Program Files\" OR System.ItemPathDisplay:=\"C:\\Program "
        "Files (x86)\" OR System.ItemPathDisplay:=\"" +
        local + "\" OR System.ItemPathDisplay:=\"C:\\ProgramData\" )";
    struct Verb {
        const char* name;
        const char* title;
        const char* code;
        const char* model;
    } verbs[] = {{"OrvaMove", "Move to OrvaCloud", "0xA0", "Player"},
                 {"OrvaPeerShare", "Private Share", "0xA1", "Single"},
                 {"OrvaPublicShare", "Share as Link", "0xA2", "Single"}};
    // Three verbs under two bases make the six registrations.
    for (const auto& verb : verbs) {
        for (const auto& base : {kVerbs, kFiles}) {
            const std::string key = base + verb.name;
            EXPECT_EQ(value(key, "").data, verb.title);
            EXPECT_EQ(value(key, "Icon").data, platform::executable_path().string());
            EXPECT_EQ(value(key, "AppliesTo").data, applies);
            EXPECT_EQ(value(key, "MultiSelectModel").data, verb.model);
            const RegValue command = value(key + "\\command", "");
            EXPECT_EQ(command.type, "REG_SZ");
            // Every argument is quoted separately because the paths may contain spaces; %1 is the
            // placeholder that Explorer replaces with the selected item.
            EXPECT_EQ(command.data, "\"" + v.handler_path +
                                        "\" \"%1\" \"C:\\Users\\ann\\OC-Ann-1234\" "
                                        "\"2.0.1~1.8\" \"Windows10\" \"10.0.19045\" \"" +
                                        verb.code + "\"");
        }
    }
    EXPECT_EQ(value(kEntry + "\\Instance\\InitPropertyBag", "TargetFolderPath"),
              (RegValue{"C:\\Users\\ann\\OC-Ann-1234", "REG_EXPAND_SZ"}));

    // Exit removes the four share verbs; logout the rest and the target.
    utils::remove_shell_integration(false);
    // The move verb has to survive the first call, which takes away only the two share verbs under
    // each of the two bases.
    EXPECT_TRUE(reg::key_exists(kVerbs + "OrvaMove\\command"));
    EXPECT_FALSE(reg::key_exists(kVerbs + "OrvaPeerShare"));
    EXPECT_FALSE(reg::key_exists(kFiles + "OrvaPublicShare"));
    utils::remove_shell_integration(true);
    for (const auto& verb : verbs) {
        EXPECT_FALSE(reg::key_exists(kVerbs + verb.name));
        EXPECT_FALSE(reg::key_exists(kFiles + verb.name));
    }
    // The shell key is a common parent for the verbs of other programs too, so removal must stop
    // below it.
    EXPECT_TRUE(reg::key_exists("Software\\Classes\\Directory\\shell"));
    // The target is blanked and not deleted, so the navigation entry itself stays registered.
    EXPECT_EQ(value(kEntry + "\\Instance\\InitPropertyBag", "TargetFolderPath"),
              (RegValue{"", "REG_EXPAND_SZ"}));
    // Four matches the share verbs that were already gone when the second call ran.
    EXPECT_EQ(count("Exception occurred while removing Move option to 'RightClick' = "), 4);
}

TEST_F(ShellIntegration, NoNameCanAddArgumentsToTheCommandLine) {
    // The final backslash is doubled; left single, it would escape the closing quote and the
    // argument would run on into the next one.
    EXPECT_EQ(utils::quote_argument("C:\\a b\\"), "\"C:\\a b\\\\\"");
    // Inner quotes are escaped, so the text stays a single argument and --evil does not become one
    // of its own.
    EXPECT_EQ(utils::quote_argument("x\" --evil \"y"), "\"x\\\" --evil \\\"y\"");
    // A backslash before a quote is doubled and the quote then gets its own, which makes three
    // backslashes in the result.
    EXPECT_EQ(utils::quote_argument("a\\\"b"), "\"a\\\\\\\"b\"");
    EXPECT_EQ(utils::quote_argument("%1"), "\"%1\"");
    // An empty argument still needs its pair of quotes, or the arguments after it would move up
    // one place.
    EXPECT_EQ(utils::quote_argument(""), "\"\"");
}

TEST_F(ShellIntegration, HandlerMustBeABareFileOfTheProgramFolder) {
    write_file(tmp().path() / "bin" / "oc-context-menu", "");
    // This file really exists one level above the program folder, so "../evil.exe" is refused for
    // leaving the folder and not for being absent.
    write_file(tmp().path() / "evil.exe", "");
    // The configured name passes first, which shows that the refusals below come from the changed
    // names and not from the folder.
    EXPECT_TRUE(utils::shell_values("a~b", tmp().path() / "bin").has_value());
    for (const char* name : {"..\\evil.exe", "../evil.exe", "C:evil.exe", "missing.exe", ""}) {
        initialize::set_config_key("contextMenuExeName", name);
        EXPECT_FALSE(utils::shell_values("a~b", tmp().path() / "bin").has_value()) << name;
    }
}

TEST_F(ShellIntegration, AFailedVerbRemovesOnlyWhatTheCallCreated) {
    const auto v = values();
    const std::string command = utils::move_command(v, "C:\\s", "0xA1");
    // A verb registered earlier survives a failing re-registration.
    utils::add_context_menu("*", "OrvaPeerShare", command, "Private Share", "old.exe", "C:\\s");
    // This hook stays in place for both of the next registrations: one over an existing verb and
    // one for a new verb.
    fail_at("set_value", "MultiSelectModel");
    utils::add_context_menu("*", "OrvaPeerShare", command, "Private Share", "new.exe", "C:\\s");
    EXPECT_TRUE(reg::key_exists(kFiles + "OrvaPeerShare\\command"));
    EXPECT_EQ(value(kFiles + "OrvaPeerShare\\command", "").data, command);
    // A new verb that fails is gone again, its file-type and shell keys stay.
    utils::add_context_menu("Directory", "OrvaPeerShare", command, "Private Share", "x", "C:\\s");
    // Rollback depends on what the call itself created: the verb under "*" was there before and
    // stays, while this one was new and goes.
    EXPECT_FALSE(reg::key_exists(kVerbs + "OrvaPeerShare"));
    EXPECT_TRUE(reg::key_exists("Software\\Classes\\Directory\\shell"));
    // One line comes from the failed re-registration and one from the failed new verb; both used
    // the same command text, so they are counted together.
    EXPECT_EQ(count("Exception occurred while adding " + command + " option to 'RightClick' = "),
              2);
    // An unset variable writes nothing at all.
    reg::set_fault_hook(nullptr);
    ::unsetenv("PROGRAMW6432");
    // PROGRAMW6432 supplies one of the folders in the AppliesTo condition. TearDown puts the
    // variable back.
    utils::add_context_menu("Directory", "OrvaMove", command, "Move", "x", "C:\\s");
    EXPECT_FALSE(reg::key_exists(kVerbs + "OrvaMove"));
    utils::add_context_menu("Directory", "OrvaMove", command, "Move", "x", std::nullopt);
    EXPECT_FALSE(reg::key_exists(kVerbs + "OrvaMove"));
}

TEST_F(ShellIntegration, NavigationPaneHoldsEveryRowWithItsType) {
    ::setenv("SYSTEMROOT", "C:\\Windows", 1);
    utils::add_navigation_pane("C:\\Users\\ann\\OC-Ann-1234");
    const std::string exe = platform::executable_path().string();
    EXPECT_EQ(value(kEntry, ""), (RegValue{"OrvaCloud", "REG_SZ"}));
    // The store gives numbers as decimal text, so REG_DWORD rows are compared as strings as well.
    EXPECT_EQ(value(kEntry, "SortOrderIndex"), (RegValue{"66", "REG_DWORD"}));
    EXPECT_EQ(value(kEntry, "System.IsPinnedToNameSpaceTree"), (RegValue{"1", "REG_DWORD"}));
    EXPECT_EQ(value(kEntry + "\\DefaultIcon", ""), (RegValue{exe, "REG_EXPAND_SZ"}));
    EXPECT_EQ(value(kEntry + "\\InProcServer32", ""),
              (RegValue{"C:\\Windows\\system32\\shell32.dll", "REG_EXPAND_SZ"}));
    EXPECT_EQ(value(kEntry + "\\Instance", ""), (RegValue{"", "REG_EXPAND_SZ"}));
    EXPECT_EQ(value(kEntry + "\\Instance", "CLSID"),
              (RegValue{"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}", "REG_EXPAND_SZ"}));
    const std::string bag = kEntry + "\\Instance\\InitPropertyBag";
    EXPECT_EQ(value(bag, ""), (RegValue{"", "REG_SZ"}));
    EXPECT_EQ(value(bag, "Attributes"), (RegValue{"17", "REG_DWORD"}));
    // Registration writes the target as REG_SZ, while a later update or reset writes
    // REG_EXPAND_SZ, as the end of this test shows.
    EXPECT_EQ(value(bag, "TargetFolderPath"), (RegValue{"C:\\Users\\ann\\OC-Ann-1234", "REG_SZ"}));
    EXPECT_EQ(value(kEntry + "\\ShellFolder", ""), (RegValue{"", "REG_SZ"}));
    // The value is above 2147483647, so it must be handled as unsigned; a signed 32-bit number
    // would turn negative.
    EXPECT_EQ(value(kEntry + "\\ShellFolder", "Attributes"), (RegValue{"4034920525", "REG_DWORD"}));
    EXPECT_EQ(value(kEntry + "\\ShellFolder", "FolderValueFlags"), (RegValue{"40", "REG_DWORD"}));
    EXPECT_EQ(value(kNameSpace, ""), (RegValue{"OrvaCloud", "REG_SZ"}));
    // The desktop-hiding key is created where it was missing.
    EXPECT_EQ(value(kStartPanel, kClsid), (RegValue{"1", "REG_DWORD"}));
    EXPECT_EQ(count("Navigation Pane created"), 1);

    utils::update_navigation_path("D:\\sync");
    EXPECT_EQ(value(bag, "TargetFolderPath"), (RegValue{"D:\\sync", "REG_EXPAND_SZ"}));
    utils::reset_navigation_path();
    EXPECT_EQ(value(bag, "TargetFolderPath"), (RegValue{"", "REG_EXPAND_SZ"}));
}

TEST_F(ShellIntegration, AFailedNavigationPaneKeepsWhatExistedBefore) {
    // A failure inside the CLSID subtree of a fresh registration removes it all.
    fail_at("create_key", kEntry + "\\ShellFolder");
    utils::add_navigation_pane("C:\\s");
    // Nothing existed before the call, so rollback takes the whole entry, including the keys
    // written before the failing one.
    EXPECT_FALSE(reg::key_exists(kEntry));
    EXPECT_EQ(count("Exception occurred while adding Navigation pane: "), 1);

    // Over a complete registration the same failure removes nothing that was there.
    reg::set_fault_hook(nullptr);
    utils::add_navigation_pane("C:\\s");
    // The failure now hits a value inside a key that already existed, so undoing the call must not
    // delete that key or its siblings.
    fail_at("set_value", "FolderValueFlags");
    utils::add_navigation_pane("C:\\t");
    EXPECT_TRUE(reg::key_exists(kEntry + "\\ShellFolder"));
    EXPECT_TRUE(reg::key_exists(kEntry + "\\Instance\\InitPropertyBag"));
    EXPECT_EQ(value(kEntry, ""), (RegValue{"OrvaCloud", "REG_SZ"}));

    // A failure at the desktop-hiding value keeps the entry, drops only the new value.
    reg::set_fault_hook(nullptr);
    // The value is removed first so that the next call would have to create it again.
    reg::delete_value(kStartPanel, kClsid);
    // Only the desktop-hiding value has this bare identifier as its name; the NameSpace key merely
    // ends in it, so its write still succeeds.
    fail_at("set_value", kClsid);
    utils::add_navigation_pane("C:\\s");
    EXPECT_TRUE(reg::key_exists(kNameSpace));
    EXPECT_FALSE(reg::value_exists(kStartPanel, kClsid));
}

TEST_F(ShellIntegration, StartCheckRegistersTheMissingEntryWithTheSyncFolder) {
    utils::ensure_navigation_pane("C:\\Users\\ann\\OC-Ann-1234");
    // Reading the missing key fails and is logged, and that failure is what leads to the
    // registration.
    EXPECT_EQ(count("Exception occurred during NameSpace key for appid " + kClsid), 1);
    EXPECT_EQ(value(kEntry + "\\Instance\\InitPropertyBag", "TargetFolderPath").data,
              "C:\\Users\\ann\\OC-Ann-1234");
    // A present key, even with an empty caption, is left alone.
    reg::set_value(kNameSpace, "", "");
    // The presence of the key decides, not its text, so the new folder is ignored and the earlier
    // target stays.
    utils::ensure_navigation_pane("D:\\other");
    EXPECT_EQ(value(kEntry + "\\Instance\\InitPropertyBag", "TargetFolderPath").data,
              "C:\\Users\\ann\\OC-Ann-1234");
    EXPECT_EQ(count("value for NameSpace key for appid " + kClsid + " = ('', REG_SZ)"), 1);

    // Pointing a missing entry at a folder registers it first.
    reg::delete_key(kEntry + "\\Instance\\InitPropertyBag");
    utils::update_navigation_path("E:\\s");
    // REG_EXPAND_SZ shows that the update itself ran after the registration, which on its own
    // would have left the target as REG_SZ.
    EXPECT_EQ(value(kEntry + "\\Instance\\InitPropertyBag", "TargetFolderPath"),
              (RegValue{"E:\\s", "REG_EXPAND_SZ"}));
}

}  // namespace
}  // namespace orvacloud::testing
