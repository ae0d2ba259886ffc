/*
 * Exercises storing, loading and clearing of token pairs kept per user, mostly against the
 * file-backed store that the fixture switches on before each test. Several tests first put raw
 * content, a loose mode or a folder at secrets_file(), then go through store_tokens, load_tokens
 * and clear_tokens and look at what is left on disk. The last test switches the file store off and
 * points the session bus at nothing, so the same calls have to end up in the file by themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json.h"
#include "platform/secret_store.h"
#include "platform/secret_store_file.h"
#include "support/temp_dir.h"

using namespace orvacloud;
using namespace orvacloud::platform;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {

class SecretStoreTest : public orvacloud::testing::FreshEnvironment {
protected:
    void SetUp() override {
        FreshEnvironment::SetUp();
        use_file_secret_store(true);
    }
    void TearDown() override {
        // The switch is set through a free function, so it outlives the fixture object. The last
        // test turns it off, and this puts it back even when an assertion ends that test early.
        use_file_secret_store(true);
        FreshEnvironment::TearDown();
    }

    // A failed stat gives 0, so a missing file also fails a comparison with 0600. The mask drops
    // the file type bits: a regular file's 0100600 becomes 0600.
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    // The iterator throws when the store's folder does not exist, so the folder has to be there
    // before the first call.
    std::vector<std::filesystem::path> aside_files() {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(secrets_file().parent_path()))
            if (e.path().filename().string().starts_with("secrets.json.damaged-"))
                out.push_back(e.path());
        return out;
    }
};

// ASSERT_TRUE returns from this helper only, so the calling test carries on after a failure here.
void expect_tokens(const std::string& user, const std::string& access, const std::string& refresh) {
    auto t = load_tokens(user);
    ASSERT_TRUE(t) << user;
    EXPECT_EQ(t->access_token, access) << user;
    EXPECT_EQ(t->refresh_token, refresh) << user;
}

}  // namespace

TEST_F(SecretStoreTest, RoundTripReplaceAndClearKeepOtherUsers) {
    EXPECT_FALSE(load_tokens("u1"));
    ASSERT_TRUE(store_tokens("u1", {"a1", "r1"}));
    ASSERT_TRUE(store_tokens("u2", {"a2", "r2 with ünïcode"}));
    expect_tokens("u1", "a1", "r1");
    expect_tokens("u2", "a2", "r2 with ünïcode");

    ASSERT_TRUE(store_tokens("u1", {"a1b", "r1b"}));
    expect_tokens("u1", "a1b", "r1b");

    EXPECT_TRUE(clear_tokens("u1"));
    EXPECT_FALSE(load_tokens("u1"));
    expect_tokens("u2", "a2", "r2 with ünïcode");
    // Clearing what is not there is a success.
    EXPECT_TRUE(clear_tokens("nobody"));
}

TEST_F(SecretStoreTest, FileIsReadableByTheUserAlone) {
    // Even a file someone left readable by others becomes user-only.
    write_file(secrets_file(), R"({"old": {"access_token": "x", "refresh_token": "y"}})");
    ::chmod(secrets_file().c_str(), 0644);
    ASSERT_TRUE(store_tokens("u1", {"a", "r"}));
    EXPECT_EQ(mode_of(secrets_file()), 0600u);
    expect_tokens("old", "x", "y");
    auto tmp = secrets_file();
    // Appends to the whole file name, where replace_extension would drop the ending it already
    // has.
    tmp += ".tmp";
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(SecretStoreTest, DamagedFileIsKeptAsideAndReadAsEmpty) {
    // The second entry is valid JSON but not an object, so a successful parse alone does not make
    // a file usable.
    const std::vector<std::string> damaged = {"{\"u1\": {\"access_token\": \"a\"",  // cut short
                                              "[1, 2, 3]", "\x01\x02 not json", ""};
    for (const auto& content : damaged) {
        // Removes what the previous round set aside, so the count of one below belongs to this
        // content.
        for (auto& p : aside_files()) std::filesystem::remove(p);
        write_file(secrets_file(), content);
        // This load is what moves the bad file aside, so it has to come before the folder is
        // listed.
        EXPECT_FALSE(load_tokens("u1"));
        // The unreadable content was kept, byte for byte, beside the store.
        auto aside = aside_files();
        ASSERT_EQ(aside.size(), 1u) << content;
        EXPECT_EQ(read_file(aside[0]), content);
        // The store works again from empty.
        ASSERT_TRUE(store_tokens("u1", {"a", "r"}));
        expect_tokens("u1", "a", "r");
        std::filesystem::remove(secrets_file());
    }
}

TEST_F(SecretStoreTest, EntriesOfUnexpectedShapeAreNoTokensAndSurviveWrites) {
    write_file(secrets_file(), R"({"u1": "plain", "u2": {"access_token": 5}})");
    EXPECT_FALSE(load_tokens("u1"));
    auto t = load_tokens("u2");
    ASSERT_TRUE(t);
    // The entry is an object, so it loads, but the number 5 is not turned into the text "5".
    EXPECT_EQ(t->access_token, "");
    ASSERT_TRUE(store_tokens("u3", {"a", "r"}));
    // Reads the raw file because load_tokens reports nothing for u1, whether its entry is odd or
    // gone.
    auto all = Json::parse(read_file(secrets_file()));
    EXPECT_EQ(all["u1"], "plain");
}

TEST_F(SecretStoreTest, FileThatCannotBeReadIsNeverOverwritten) {
    // A folder where the file should be: it exists but cannot be read.
    std::filesystem::create_directories(secrets_file() / "inside");
    EXPECT_FALSE(store_tokens("u1", {"a", "r"}));
    EXPECT_FALSE(load_tokens("u1"));
    // Clearing an absent user normally succeeds; here the store cannot tell who is in it, so it
    // has to report failure.
    EXPECT_FALSE(clear_tokens("u1"));
    EXPECT_TRUE(std::filesystem::is_directory(secrets_file() / "inside"));
    EXPECT_TRUE(aside_files().empty());
}

TEST_F(SecretStoreTest, WithoutASecretServiceTheFileStandsIn) {
    // A session bus address that leads nowhere: the probe gives up at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp() / "no-bus").string()).c_str(), 1);
    use_file_secret_store(false);
    ASSERT_TRUE(store_tokens("u1", {"a", "r"}));
    expect_tokens("u1", "a", "r");
    EXPECT_TRUE(std::filesystem::exists(secrets_file()));
    EXPECT_EQ(mode_of(secrets_file()), 0600u);
    EXPECT_TRUE(clear_tokens("u1"));
    EXPECT_FALSE(load_tokens("u1"));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
