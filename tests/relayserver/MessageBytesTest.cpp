#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "relayserver/MessageBytes.h"

namespace quintarrow {
namespace {

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 % 251);
    return text;
}

// Whatever the sizes it arrives in, a message reads back byte for byte, in pieces no larger
// than a piece and all full but the last, so that it never holds much more than its size.
TEST(MessageBytes, HoldsEveryByteInBoundedPiecesWhateverTheReads) {
    constexpr std::size_t piece = MessageBytes::pieceSize;
    struct Case {
        std::size_t total;
        std::size_t read;
    };
    for (const Case& c : std::vector<Case>{{0, 1},
                                           {256, 256},
                                           {300, 128},
                                           {5000, 1536},
                                           {piece, piece},
                                           {piece + 1, 65536},
                                           {3 * piece + 17, 65536},
                                           {2 * piece, 1000003},
                                           {5 * piece - 3, piece}}) {
        SCOPED_TRACE(std::to_string(c.total) + " in reads of " + std::to_string(c.read));
        const std::string whole = pattern(c.total);
        MessageBytes bytes;
        for (std::size_t at = 0; at < whole.size(); at += c.read) {
            bytes.append(std::string_view(whole).substr(at, c.read));
        }
        EXPECT_EQ(bytes.size(), whole.size());
        EXPECT_TRUE(bytes == whole);
        EXPECT_EQ(bytes.joined(), whole);
        EXPECT_EQ(bytes.prefix(10), whole.substr(0, 10));
        EXPECT_EQ(boost::asio::buffer_size(bytes.buffers()), whole.size());
        std::size_t capacity = 0;
        for (std::size_t i = 0; i < bytes.pieces().size(); ++i) {
            const auto& each = bytes.pieces()[i];
            EXPECT_LE(each.size(), piece);
            if (i + 1 < bytes.pieces().size()) {
                EXPECT_EQ(each.size(), piece);
            }
            capacity += each.capacity();
        }
        // A small message is not given a whole piece, however many reads it took.
        EXPECT_LE(capacity, whole.size() <= piece ? 2 * whole.size() + 32 : whole.size() + piece);
    }
}

TEST(MessageBytes, ComparesByContentNotByPieces) {
    MessageBytes split;
    split.appendPiece("QT");
    split.appendPiece("E1");
    EXPECT_TRUE(split == "QTE1");
    EXPECT_FALSE(split == "QTE2");
    EXPECT_FALSE(split == "QTE");
    EXPECT_TRUE(MessageBytes("QTE1") == split.joined());
    EXPECT_TRUE(MessageBytes() == "");
}

}  // namespace
}  // namespace quintarrow
