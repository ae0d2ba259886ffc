// Profile pictures of the user, of family members and of share recipients,
// against the service double.
#include <gtest/gtest.h>

#include "initialize/initialize.h"
#include "orvacloud_services/download.h"
#include "orvacloud_services/login.h"
#include "shared_state/config.h"
#include "shared_state/files.h"
#include "shared_state/state.h"
#include "support/download_env.h"

namespace orvacloud {
namespace {

using testing::read_file;

// Gives each test a fresh set of picture addresses on the service double: one served against
// credentials, one public, and one with no picture behind it. The tests call the download
// functions with these and then judge them by the files on disk, the log and the requests the
// double recorded.
class DownloadPictures : public testing::DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        // The contents differ on purpose, so a test that reads a file back can tell which address
        // it came from.
        signed_url_ = double_->put_picture({{"name", "signed"}, {"content", "PNG-signed"}});
        public_url_ =
            double_->put_picture({{"name", "open"}, {"content", "PNG-open"}, {"public", true}});
        missing_url_ = double_->base_url() + "pics/missing";
        // Tests compare exact request counts, so the record has to start empty after the pictures
        // are in place.
        double_->clear_requests();
    }
    // Joins the two request records, signed ones first and public ones after. The result is
    // therefore not in time order and suits counting rather than checking a sequence.
    Json picture_requests() {
        Json all = double_->requests("profilePicture");
        for (const auto& r : double_->requests("publicPicture")) all.push_back(r);
        return all;
    }
    // A refresh count of zero shows that a refusal was not treated as an expired token.
    std::size_t refreshes() { return double_->requests("tokenRefreshAPI").size(); }

    std::string signed_url_, public_url_, missing_url_;
};

TEST_F(DownloadPictures, OnlyASignedServiceAddressGetsTheCredentials) {
    // A second double has its own address and its own request record, so what reaches the foreign
    // host is counted apart from the real service.
    testing::ServiceDouble other;
    const std::string foreign_url =
        other.put_picture({{"name", "signed"}, {"content", "PNG-foreign"}});
    // The foreign address must look like a signed one, or the test would not show that the host,
    // and not just the path, decides who gets the credentials.
    ASSERT_NE(foreign_url.find("download"), std::string::npos);
    const auto dir = app_files() / "me";
    std::filesystem::create_directories(dir);

    EXPECT_EQ(download::download_profile_pic(user_, signed_url_, dir / "a.png"),
              ReturnCode::success);
    EXPECT_EQ(read_file(dir / "a.png"), "PNG-signed");
    EXPECT_EQ(download::download_profile_pic(user_, public_url_, dir / "b.png"),
              ReturnCode::success);
    EXPECT_EQ(read_file(dir / "b.png"), "PNG-open");
    EXPECT_TRUE(logged("Profile downloaded successfully: " + (dir / "b.png").string()));
    // The foreign host refuses without credentials and is not asked again.
    EXPECT_EQ(download::download_profile_pic(user_, foreign_url, dir / "c.png"),
              ReturnCode::failure);
    EXPECT_FALSE(std::filesystem::exists(dir / "c.png"));

    Json signed_req = double_->requests("profilePicture");
    ASSERT_EQ(signed_req.size(), 1u);
    EXPECT_TRUE(testing::header_of(signed_req[0], "Authorization"));
    EXPECT_EQ(testing::header_of(signed_req[0], "X-User-Id"), user_);
    Json open_req = double_->requests("publicPicture");
    ASSERT_EQ(open_req.size(), 1u);
    Json foreign_req = other.requests("profilePicture");
    ASSERT_EQ(foreign_req.size(), 1u);
    // Of the six header names asked about, just the two harmless ones may be present. The
    // authorization, user id, API key and app secret must reach neither the public address nor the
    // foreign host.
    for (const Json& r : {open_req[0], foreign_req[0]}) {
        EXPECT_EQ(testing::header_names(r, {"Content-Type", "Accept-Language", "Authorization",
                                            "X-User-Id", "X-API-Key", "X-App-Secret"}),
                  (std::vector<std::string>{"Content-Type", "Accept-Language"}));
    }
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(DownloadPictures, OwnPictureAfterAnExpiredTokenIsAskedOnceMore) {
    const auto file = app_files() / "me.png";
    // The first request is refused, one token refresh follows, and the same picture is asked for
    // again: two picture requests and one refresh in total.
    double_->expire_tokens(user_);
    EXPECT_EQ(download::download_profile_pic(user_, signed_url_, file), ReturnCode::success);
    EXPECT_EQ(read_file(file), "PNG-signed");
    Json sent = double_->requests("profilePicture");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(refreshes(), 1u);
    // Comparing with the token the app holds now proves that the second request was rebuilt after
    // the refresh instead of repeating the old header.
    EXPECT_EQ(testing::header_of(sent[1], "Authorization"),
              login::authorization_for(initialize::app().access_token()));

    // Any other refusal is a failure without a log line, and an earlier
    // picture stays as it was.
    log_->clear();
    EXPECT_EQ(download::download_profile_pic(user_, missing_url_, file), ReturnCode::failure);
    EXPECT_EQ(read_file(file), "PNG-signed");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DownloadPictures, FamilyPicturesAreKeptByEmailInsideTheirFolder) {
    auto& pics = initialize::state().family_members_pics;
    // An entry from an earlier run, used to see that a failed download does not wipe it.
    pics.replace(Json{{"gone@example.com", "/old/path"}});
    Json members = Json::array({
        Json{{"emailId", "none@example.com"}, {"profilePhotoPath", nullptr}},
        Json{{"emailId", "../../escape"}, {"profilePhotoPath", public_url_}},
        Json{{"emailId", "gone@example.com"}, {"profilePhotoPath", missing_url_}},
        Json{{"emailId", "b@example.com"}, {"profilePhotoPath", signed_url_}},
        Json{{"profilePhotoPath", public_url_}},  // no e-mail: nothing to record
    });

    // The call reports success although one member's picture could not be fetched; a single
    // refusal does not end the loop, and later members are still served.
    EXPECT_EQ(download::orvacloud_download_family_profile_pics(user_, members),
              ReturnCode::success);

    Json got = pics.snapshot();
    EXPECT_TRUE(got["none@example.com"].is_null());
    EXPECT_EQ(got["gone@example.com"], "/old/path");  // two failed attempts keep the old entry
    for (const char* email : {"../../escape", "b@example.com"}) {
        SCOPED_TRACE(email);
        ASSERT_TRUE(got[email].is_string());
        std::filesystem::path p = got[email].get<std::string>();
        // An e-mail made of parent-directory steps must still give a file directly inside the
        // folder, so it cannot be used as a path as it stands.
        EXPECT_EQ(p.parent_path(), members_pics());
    }
    EXPECT_EQ(read_file(got["../../escape"].get<std::string>()), "PNG-open");
    EXPECT_EQ(read_file(got["b@example.com"].get<std::string>()), "PNG-signed");
    // Two files for five members: the null path and the missing picture leave none, and the member
    // without an e-mail adds none although its picture is requested.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(members_pics()), {}), 2);
    // 1 + 2 attempts + 1 + 1
    EXPECT_EQ(picture_requests().size(), 5u);
}

TEST_F(DownloadPictures, RefusedRefreshEndsTheFamilyCall) {
    // With the user revoked, the refresh that follows the refused picture request fails too. The
    // signed member comes first in the list so that this happens before the public one is reached.
    double_->control("POST", "/__control/revoke", Json{{"userId", user_}}.dump());
    Json members = Json::array({
        Json{{"emailId", "b@example.com"}, {"profilePhotoPath", signed_url_}},
        Json{{"emailId", "c@example.com"}, {"profilePhotoPath", public_url_}},
    });
    EXPECT_EQ(download::orvacloud_download_family_profile_pics(user_, members),
              ReturnCode::failure);
    EXPECT_TRUE(logged("Token refresh failed during family profile pic download: "));
    // The second member's picture needs no credentials, yet it is not requested, which shows that
    // the loop stopped. The first was asked for once, with no second attempt after the failed
    // refresh.
    EXPECT_TRUE(double_->requests("publicPicture").empty());
    EXPECT_EQ(double_->requests("profilePicture").size(), 1u);
}

TEST_F(DownloadPictures, SharePicturesSkipTheOwnerAndRecipientsWithoutPicture) {
    // The owner and the recipient with an empty role both have a picture that would download, so
    // their null results come from the role and not from a failed request.
    Json recipients = Json::array({
        Json{{"recipientId", "owner@example.com"},
             {"recipientRole", "O"},
             {"recipientProfilePic", public_url_}},
        Json{{"recipientId", "norole@example.com"},
             {"recipientRole", ""},
             {"recipientProfilePic", public_url_}},
        Json{{"recipientId", "nopic@example.com"},
             {"recipientRole", "V"},
             {"recipientProfilePic", nullptr}},
        Json{{"recipientId", "v@example.com"},
             {"recipientRole", "V"},
             {"recipientProfilePic", signed_url_}},
    });
    auto [code, map] = download::orvacloud_download_peershare_profile_pics(user_, recipients);
    EXPECT_EQ(code, ReturnCode::success);
    EXPECT_TRUE(map["owner@example.com"].is_null());
    EXPECT_TRUE(map["norole@example.com"].is_null());
    EXPECT_TRUE(map["nopic@example.com"].is_null());
    ASSERT_TRUE(map["v@example.com"].is_string());
    EXPECT_EQ(std::filesystem::path(map["v@example.com"].get<std::string>()).parent_path(),
              share_pics());
    EXPECT_EQ(read_file(map["v@example.com"].get<std::string>()), "PNG-signed");
    // One request for four recipients: the skipped ones are sorted out before anything is sent.
    EXPECT_EQ(picture_requests().size(), 1u);

    // A recipient with a picture but no role ends the call with an empty map.
    auto [bad_code, bad_map] = download::orvacloud_download_peershare_profile_pics(
        user_, Json::array(
                   {Json{{"recipientId", "x@example.com"}, {"recipientProfilePic", public_url_}}}));
    // An absent role differs from the empty one above: empty skips that recipient, while absent
    // fails the whole call.
    EXPECT_EQ(bad_code, ReturnCode::failure);
    EXPECT_TRUE(bad_map.empty());
    EXPECT_TRUE(logged("Exception occurred while downloading profile pics of private share - "));
}

}  // namespace
}  // namespace orvacloud
