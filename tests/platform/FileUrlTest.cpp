/*
 * Checks the conversion between local paths and file URLs in both directions, and which URLs are
 * refused because they name no local file.
 */
#include <gtest/gtest.h>

#include "platform/FileUrl.h"

namespace quintarrow {
namespace {

TEST(FileUrl, RoundTripsPathsThatNeedEscapes) {
    // Unescaped, "%" would start an escape, "#" a fragment and "?" a query, and the path would not
    // come back whole.
    for (const char* path : {"/tmp/a b/c%d.txt", "/tmp/é#?.txt", "/"}) {
        const boost::urls::url url = fileURL(path);
        EXPECT_TRUE(isFileURL(url)) << url.buffer();
        EXPECT_EQ(filePath(url), std::filesystem::path(path)) << url.buffer();
    }
    EXPECT_EQ(fileURL("/tmp/a b").buffer(), "file:///tmp/a%20b");
}

TEST(FileUrl, FilePathRefusesWhatIsNoLocalFile) {
    EXPECT_EQ(filePath(boost::urls::url("https://example.com/x")), std::nullopt);
    EXPECT_EQ(filePath(boost::urls::url("file://otherhost/etc/passwd")), std::nullopt);
    // The escape decodes to a zero byte, at which system calls would cut the path short.
    EXPECT_EQ(filePath(boost::urls::url("file:///tmp/a%00b")), std::nullopt);
    EXPECT_EQ(filePath(boost::urls::url("file://localhost/tmp/x")),
              std::filesystem::path("/tmp/x"));
    EXPECT_TRUE(isFileURL(boost::urls::url("FILE:///tmp/x")));
}

TEST(FileUrl, LastPathComponentIsDecoded) {
    EXPECT_EQ(lastPathComponent(boost::urls::url("file:///tmp/my%20report.pdf")), "my report.pdf");
    // A trailing slash does not count as an empty last component.
    EXPECT_EQ(lastPathComponent(boost::urls::url("file:///tmp/folder/")), "folder");
    EXPECT_EQ(lastPathComponent(boost::urls::url("file:///")), "/");
}

}  // namespace
}  // namespace quintarrow
