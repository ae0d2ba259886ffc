/*
 * Checks how the configuration is kept in step between its file and the map in memory. A rewrite
 * parses the file, lets a callback edit the result, writes it back and merges it into memory,
 * whereas update_config_file goes the other way and writes the map out. The tests compare exact
 * file text, force failures half-way and run writers against a reader to show that a change
 * arrives whole or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/logger.h"
#include "initialize/initialize.h"
#include "support/init_env.h"

using namespace orvacloud;
using orvacloud::testing::read_file;
using orvacloud::testing::write_file;

namespace {
class ConfigFile : public orvacloud::testing::InitEnvironment {};
}  // namespace

TEST_F(ConfigFile, RewriteKeepsOrderAppendsNewKeysEscapesAndLeavesNoTail) {
    write_file(config_path(),
               "{\"b\": \"a long value that will get much shorter\", \"a\": 1, \"c\": [1, 2]}");
    // Set in memory only: the rewrite must neither write this key to the file nor lose it from the
    // map.
    init::set_config_key("memory_only", "kept");
    init::rewrite_config_file([](Json& d) {
        d["b"] = "x";
        d["new"] = "J\xc3\xbcrgen \xf0\x9f\x98\x80";
    });
    const std::string text = read_file(config_path());
    EXPECT_EQ(text,
              "{\n    \"b\": \"x\",\n    \"a\": 1,\n    \"c\": [\n        1,\n        2\n    ],\n"
              "    \"new\": \"J\\u00fcrgen \\ud83d\\ude00\"\n}");
    // The merge: file keys win, memory-only keys stay.
    EXPECT_EQ(init::config_text("new"), "J\xc3\xbcrgen \xf0\x9f\x98\x80");
    EXPECT_EQ(init::config_text("memory_only"), "kept");
    EXPECT_EQ(init::config_text("b"), "x");
}

TEST_F(ConfigFile, FailedRewriteLeavesFileAndMemoryUnchanged) {
    const std::string before = read_file(config_path());
    EXPECT_THROW(init::rewrite_config_file([](Json& d) {
                     // The edit is made before the throw, so it must have touched only a working
                     // copy. Neither the file nor the map in memory may show it.
                     d["appName"] = "changed";
                     throw std::runtime_error("abandon");
                 }),
                 std::runtime_error);
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_FALSE(init::config_value("appName"));
    // Text that does not parse makes the rewrite throw, and the damaged file is left exactly as it
    // was.
    write_file(config_path(), "{\"half\": ");
    EXPECT_ANY_THROW(init::rewrite_config_file([](Json&) {}));
    EXPECT_EQ(read_file(config_path()), "{\"half\": ");
}

TEST_F(ConfigFile, UpdateConfigFileWritesTheWholeMapAndNeverCreatesAFile) {
    init::set_orvacloud_config(
        Json::object({{"installState", "installed"}, {"appName", "orvacloud"}}));
    init::update_config_file();
    EXPECT_EQ(Json::parse(read_file(config_path())), init::orvacloud_config());

    auto handler = std::make_shared<logger::MemoryHandler>();
    logger::logger().add_handler(handler);
    // With the file gone, the update logs the failure and returns normally; it does not throw and
    // does not put a new file in place.
    std::filesystem::remove(config_path());
    init::update_config_file();
    logger::logger().remove_handler(handler);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    ASSERT_FALSE(handler->lines().empty());
    EXPECT_NE(handler->lines()[0].find("Exception occurred while updating config file-"),
              std::string::npos);
}

TEST_F(ConfigFile, ConcurrentWritersLoseNoKeyAndReadersSeeWholeMerges) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 10;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Each rewrite sets a pair of keys to the same value; a reader must never
    // see them differ.
    std::thread reader([&] {
        while (!done) {
            // Works on one copy of the map, so both keys of the pair are read from the same
            // moment.
            Json c = init::orvacloud_config();
            if (c.contains("pair_a") && c["pair_a"] != c["pair_b"]) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int r = 0; r < kRounds; ++r) {
                init::rewrite_config_file([&](Json& d) {
                    d["writer_" + std::to_string(w)] = r;
                    // The value is unique to writer and round, for example 3007 for writer 3 in
                    // round 7, so a mix of two rewrites always shows as a difference.
                    d["pair_a"] = w * 1000 + r;
                    d["pair_b"] = w * 1000 + r;
                });
            }
        });
    }
    // The writers are joined first and the flag is set after that. Joining the reader before
    // setting it would wait forever.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const Json file = Json::parse(read_file(config_path()));
    for (int w = 0; w < kWriters; ++w) {
        // Each writer's last round, 9, must survive. If reading, editing and writing were not one
        // step, a rival could write back an older value or drop the key.
        EXPECT_EQ(file["writer_" + std::to_string(w)], kRounds - 1) << w;
    }
    EXPECT_EQ(file["appName"], "orvacloud");
    // No temporary file is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(config_path().parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2);  // config.json and its last good copy
}

TEST_F(ConfigFile, CompactWriterUsesSpacedSeparatorsAndEscapes) {
    Json j = Json::object({{"last_logged_user", "u1"},
                           {"last_logged_type", nullptr},
                           {"device_key", "k\xc3\xa9"},
                           {"list", Json::array({1, 2})}});
    EXPECT_EQ(
        dump_compact(j),
        "{\"last_logged_user\": \"u1\", \"last_logged_type\": null, \"device_key\": \"k\\u00e9\", "
        "\"list\": [1, 2]}");
}

TEST_F(ConfigFile, ClientSecretPathIsBesideTheModules) {
    EXPECT_EQ(init::get_client_secret_file_path(), init::app_path() / "client_secrets.json");
}
