/*
 * Checks how payload turns a SharedFile into a clipboard payload of version 1 with a single file
 * entry, and that it refuses files above the size limit.
 */
#include <gtest/gtest.h>

#include "settings/ShareError.h"
#include "share/FilePayload.h"

namespace quintarrow {
namespace {

TEST(FilePayload, CarriesOneEntryWithPortableNameEncodedBytesAndByteCount) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> data;
        std::string expectedName;
        std::string expectedContent;
    };
    // Content is base64 in the URL alphabet without padding: the bytes FB FF BF split into 62, 63,
    // 62, 63 and give -_-_, and FB alone gives -w.
    const Case cases[] = {
        {"notes.txt", {'a', 'b', 'c'}, "notes.txt", "YWJj"},
        {"con.txt", {0xFB, 0xFF, 0xBF}, "_con.txt", "-_-_"},
        {"", {0xFB}, "shared-file", "-w"},
        {"empty.bin", {}, "empty.bin", ""},
    };
    for (const Case& c : cases) {
        const ClipboardPayload result = payload(SharedFile{c.name, c.data});
        ClipboardPayload expected;
        expected.version = 1;
        expected.files = std::vector<PortableClipboardEntry>{PortableClipboardEntry::file(
            c.expectedName, c.expectedContent, static_cast<std::int64_t>(c.data.size()))};
        EXPECT_EQ(result, expected) << c.name;
    }
}

TEST(FilePayload, AcceptsExactlyTheCapAndRefusesOneByteMoreHoweverTheFileWasMade) {
    SharedFile file{"big.bin", std::vector<std::uint8_t>(manualTransferLimit, 0)};
    const ClipboardPayload accepted = payload(file);
    ASSERT_TRUE(accepted.files);
    EXPECT_EQ(accepted.files->front().size, 33'554'432);
    // The encoded length is rounded up: 33,554,432 bytes give 44,739,243 characters.
    EXPECT_EQ(accepted.files->front().contentText().size(), (manualTransferLimit * 4 + 2) / 3);

    // Growing the finished object shows that payload itself checks the size.
    file.data.push_back(0);
    try {
        payload(file);
        FAIL() << "33,554,433 bytes were accepted";
    } catch (const ShareError& error) {
        EXPECT_EQ(error.kind(), ShareError::Kind::invalidFile);
    }
}

}  // namespace
}  // namespace quintarrow
