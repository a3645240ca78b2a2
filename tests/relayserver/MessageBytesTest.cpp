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

// A message handed on before its pieces came wakes its writers at each piece, is whole only once
// the announced pieces made up the announced size, and fails on anything else.
TEST(MessageBytes, FillsOnlyToWhatWasAnnounced) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool whole;
    };
    for (const Case& c : std::vector<Case>{{"as announced", {"abc", "def", "g"}, true},
                                           {"last piece short", {"abc", "def", ""}, false},
                                           {"last piece long", {"abc", "def", "gh"}, false},
                                           {"too long early", {"abcdefgh"}, false},
                                           {"one piece more", {"abc", "def", "g", "h"}, true}}) {
        SCOPED_TRACE(c.name);
        auto bytes = MessageBytes::filling(7, 3);
        EXPECT_EQ(bytes->size(), 7u);
        int wakes = 0;
        for (const auto& piece : c.pieces) {
            if (!bytes->whole()) bytes->whenGrown([&] { ++wakes; });
            bytes->fill(piece);
        }
        EXPECT_EQ(bytes->whole(), c.whole);
        EXPECT_EQ(bytes->failed(), !c.whole);
        if (c.whole) {
            EXPECT_TRUE(*bytes == "abcdefg");
        }
        EXPECT_EQ(wakes, static_cast<int>(std::min<std::size_t>(c.pieces.size(), 3)));
    }
}

TEST(MessageBytes, WaitersOfAFillingMessageHearOnceOfEachChange) {
    auto bytes = MessageBytes::filling(4, 2);
    int wakes = 0;
    bytes->whenGrown([&] { ++wakes; });
    bytes->whenGrown([&] { ++wakes; });
    bytes->fill("ab");
    EXPECT_EQ(wakes, 2);
    EXPECT_FALSE(bytes->whole());
    EXPECT_EQ(boost::asio::buffer_size(bytes->buffers(1)), 0u);
    bytes->fill("cd");  // nobody waits: nobody is told
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(boost::asio::buffer_size(bytes->buffers(1)), 2u);
    // Whole or failed, a waiter is told at once.
    bytes->whenGrown([&] { ++wakes; });
    EXPECT_EQ(wakes, 3);

    auto failing = MessageBytes::filling(4, 2);
    failing->whenGrown([&] { ++wakes; });
    failing->failFilling();
    EXPECT_EQ(wakes, 4);
    failing->fill("ab");
    EXPECT_TRUE(failing->failed());
    EXPECT_TRUE(failing->pieces().empty());
    failing->whenGrown([&] { ++wakes; });
    EXPECT_EQ(wakes, 5);
    EXPECT_TRUE(MessageBytes::filling(0, 0)->failed());
}

}  // namespace
}  // namespace quintarrow
