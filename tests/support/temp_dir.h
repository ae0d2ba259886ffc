// Shared fixtures: a temporary folder, and a fresh per-test database and
// application folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvacloud::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points LOCALAPPDATA, HOME, the logger and the process-wide database at a
// fresh temporary folder for each test, and empties the configuration.
class FreshEnvironment : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path app_dir() const { return tmp_.path() / "appdata"; }
    std::filesystem::path db_file() const { return tmp_.path() / "data" / "test.db"; }
    std::filesystem::path home_dir() const { return tmp_.path() / "user-home"; }
    const TempDir& tmp() const { return tmp_; }

private:
    TempDir tmp_;
    std::optional<std::string> saved_home_;
};

// Writes `content` to `path`, creating folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace orvacloud::testing
