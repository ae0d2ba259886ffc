// Making the sync folder through the client facade: where, under which
// name, what is stored and what a failure leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_phase/app_phase.h"
#include "client/onboarding.h"
#include "local_store/local_store.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "support/service_double.h"

namespace orvacloud {
namespace {

namespace fs = std::filesystem;

// A signed-in user and an empty parent folder are prepared, then the client is asked to make the
// sync folder below that parent. The call gives back the full path of the new folder or an error,
// while the local store keeps only the parent. The tests therefore check three places: the
// returned path, the disk and the stored value. The last test only stores a choice and reads it
// back.
class ClientOnboarding : public testing::AccountClientTest {
protected:
    void SetUp() override {
        AccountClientTest::SetUp();
        app_phase::set_user_login_state(app_phase::StateEnum::delta_sync_end, user_,
                                        tokens_["accessToken"], tokens_["refreshToken"]);
        parent_ = tmp() / "parent";
        fs::create_directories(parent_);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a platform set by one test would
        // otherwise carry over to the next.
        unsetenv("ORVACLOUD_PLATFORM");
        app_phase::AppPhase::close_instance();
        AccountClientTest::TearDown();
    }
    std::optional<std::string> stored() { return local_store::get_selected_folder_path(user_); }
    fs::path parent_;
};

TEST_F(ClientOnboarding, MakesTheSyncFolderAndStoresItsParentAfterwards) {
    auto made = client::create_sync_folder(parent_.string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::path(*made), parent_ / "OC-Test-1001");
    EXPECT_TRUE(fs::is_directory(*made));
    // The stored value is the parent, without the OC-Test-1001 that was added below it.
    EXPECT_EQ(stored(), parent_.string());
    EXPECT_EQ(client::sync_parent_folder().value(), parent_.string());

    // A second try finds the folder there and says so; nothing changes.
    const fs::path other = tmp() / "other";
    // The folder name is taken in the second parent beforehand, so the call has to fail there. The
    // stored parent must still be the first one.
    fs::create_directories(other / "OC-Test-1001");
    auto again = client::create_sync_folder(other.string());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("already"), std::string::npos);
    EXPECT_EQ(stored(), parent_.string());
    // A missing parent is an error, and the stored parent survives this failure too.
    auto nowhere = client::create_sync_folder((tmp() / "missing").string());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(stored(), parent_.string());
}

TEST_F(ClientOnboarding, ANameFromTheServiceStaysOneFolderInsideTheParent) {
    // Joined as it stands, "../x/Al" would climb out of the parent and add levels. The
    // parent_path() check below holds only if the name ends up as a single component directly
    // under parent_.
    ASSERT_EQ(local_store::update_profile_details(user_, Json{{"firstName", "../x/Al"}}),
              ReturnCode::success);
    auto made = client::create_sync_folder(parent_.string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::path(*made).parent_path(), parent_);
}

TEST_F(ClientOnboarding, OnMacTheFolderIsOrvaCloudAndTheStateFileKeepsItsOtherKeys) {
    setenv("ORVACLOUD_PLATFORM", "darwin", 1);
    // These two keys are in the state file before the folder is made. Making it adds its own keys
    // to the same file, so it must merge and not overwrite.
    initialize::write_logged_detail(Json{{"last_logged_user", user_}, {"device_key", "dev-1"}});
    initialize::set_config_key("appName", "OrvaCloud.app");
    auto made = client::create_sync_folder(parent_.string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::path(*made), parent_ / "OrvaCloud");
    const Json detail = initialize::read_logged_detail().value();
    EXPECT_EQ(detail["last_logged_user"], user_);
    EXPECT_EQ(detail["device_key"], "dev-1");
    EXPECT_EQ(detail["root_folder_path"], made.value());
    EXPECT_EQ(detail["app_name"], "OrvaCloud.app");
    // Only the '~' in the version text is checked, not the text around it.
    EXPECT_NE(detail["version_info"].get<std::string>().find('~'), std::string::npos);
}

TEST_F(ClientOnboarding, TheStartAtLoginChoiceIsStored) {
    client::set_open_at_start(true);
    EXPECT_TRUE(client::open_at_start());
    client::set_open_at_start(false);
    EXPECT_FALSE(client::open_at_start());
}

}  // namespace
}  // namespace orvacloud
