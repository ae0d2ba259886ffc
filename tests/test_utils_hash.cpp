// MD5 of content given in pieces and of whole files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/logger.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace orvacloud {
namespace {

TEST(UtilsHash, PiecesAndWholeFilesGiveTheSameDigest) {
    testing::TempDir dir;
    // Larger than one read block of the file hash, with a tail.
    std::string content;
    for (int i = 0; content.size() < (1u << 20) + 4099; ++i) content += std::to_string(i) + ",";
    testing::write_file(dir / "f.bin", content);

    utils::Md5 md5;
    md5.update(content.substr(0, 10));
    md5.update(content.substr(10));
    std::string pieces = md5.hex();
    EXPECT_EQ(utils::get_file_hash(dir / "f.bin"), pieces);

    // Known digests; the object starts over after each digest.
    EXPECT_EQ(md5.hex(), "d41d8cd98f00b204e9800998ecf8427e");
    md5.update("abc");
    EXPECT_EQ(md5.hex(), "900150983cd24fb0d6963f7d28e17f72");
    testing::write_file(dir / "empty", "");
    EXPECT_EQ(utils::get_file_hash(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");

    // A file is read through a block of its size (16 KiB to 1 MiB): sizes
    // at each edge, read by path and through the folder (which asks the
    // size of the opened file itself).
    for (std::size_t size :
         {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
          std::size_t{(1u << 20) - 1}, std::size_t{1u << 20}, std::size_t{(1u << 20) + 1}}) {
        SCOPED_TRACE(size);
        const std::string part = content.substr(0, size);
        md5.update(part);
        const std::string expected = md5.hex();
        testing::write_file(dir / "sized.bin", part);
        EXPECT_EQ(utils::get_file_hash(dir / "sized.bin"), expected);
        EXPECT_EQ(utils::get_file_hash(dir.path(), dir / "sized.bin"), expected);
    }
}

TEST(UtilsHash, AFileThatCannotBeReadGivesNoDigestAndALogLine) {
    testing::TempDir dir;
    auto log = std::make_shared<logger::MemoryHandler>();
    logger::logger().add_handler(log);
    EXPECT_EQ(utils::get_file_hash(dir / "missing"), std::nullopt);
    EXPECT_EQ(utils::get_file_hash(dir.path()), std::nullopt);  // a folder opens but cannot be read
    logger::logger().remove_handler(log);
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Exception during hash calc(a) for file: "), std::string::npos);
    EXPECT_NE(lines[1].find("Exception during hash calc(b) for file: "), std::string::npos);
}

}  // namespace
}  // namespace orvacloud
