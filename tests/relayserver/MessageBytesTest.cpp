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
        bytes.done();
        EXPECT_EQ(bytes.size(), whole.size());
        EXPECT_TRUE(bytes == whole);
        EXPECT_EQ(bytes.joined(), whole);
        EXPECT_EQ(bytes.prefix(10), whole.substr(0, 10));
        EXPECT_EQ(boost::asio::buffer_size(bytes.buffers()), whole.size());
        for (std::size_t i = 0; i < bytes.pieces().size(); ++i) {
            const auto& each = bytes.pieces()[i];
            EXPECT_LE(each.size(), piece);
            if (i + 1 < bytes.pieces().size()) {
                EXPECT_EQ(each.size(), piece);
            }
        }
        // A small message is not given a whole piece, however many reads it took, and a large
        // one keeps no more than a page of its last block.
        EXPECT_LE(bytes.capacity(),
                  whole.size() <= piece ? 2 * whole.size() + 32 : whole.size() + 4096);
    }
}

TEST(MessageBytes, ComparesByContentNotByPieces) {
    const std::string first = pattern(MessageBytes::pieceSize);
    auto split = MessageBytes::filling(first.size() + 2, 2);
    split->fill(first);
    split->fill("E1");
    EXPECT_TRUE(*split == first + "E1");
    EXPECT_FALSE(*split == first + "E2");
    EXPECT_FALSE(*split == first + "E");
    EXPECT_FALSE(*split == "E1" + first);
    EXPECT_TRUE(MessageBytes(first + "E1") == split->joined());
    EXPECT_TRUE(MessageBytes() == "");
}

// A message handed on before its pieces came is whole only once the announced pieces, each a
// whole piece but the last, made up the announced size; anything else fails it at once.
TEST(MessageBytes, FillsOnlyToWhatWasAnnounced) {
    constexpr std::size_t piece = MessageBytes::pieceSize;
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        bool whole;
        std::size_t kept;
    };
    for (const Case& c :
         std::vector<Case>{{"as announced", {piece, piece, 5}, true, 3},
                           {"a piece more", {piece, piece, 5, 1}, true, 3},
                           {"a middle piece short", {piece, piece - 1, 5}, false, 1},
                           {"the last piece short", {piece, piece, 4}, false, 2},
                           {"the last piece long", {piece, piece, 6}, false, 2},
                           {"an empty piece", {piece, 0}, false, 1},
                           {"too long early", {piece + 1}, false, 0}}) {
        SCOPED_TRACE(c.name);
        const std::string source = pattern(3 * piece);
        const std::size_t total = 2 * piece + 5;
        auto bytes = MessageBytes::filling(total, 3);
        EXPECT_EQ(bytes->size(), total);
        std::size_t at = 0;
        for (std::size_t size : c.pieces) {
            bytes->fill(source.substr(at, size));
            at += size;
        }
        EXPECT_EQ(bytes->whole(), c.whole);
        EXPECT_EQ(bytes->failed(), !c.whole);
        EXPECT_EQ(bytes->pieces().size(), c.kept);
        if (c.whole) {
            EXPECT_TRUE(*bytes == std::string_view(source).substr(0, total));
        }
    }
}

TEST(MessageBytes, WaitersOfAFillingMessageHearOnceOfEachChange) {
    const std::string first(MessageBytes::pieceSize, 'a');
    auto bytes = MessageBytes::filling(first.size() + 2, 2);
    int wakes = 0;
    bytes->whenGrown([&] { ++wakes; });
    bytes->whenGrown([&] { ++wakes; });
    bytes->fill(first);
    EXPECT_EQ(wakes, 2);
    EXPECT_FALSE(bytes->whole());
    EXPECT_EQ(boost::asio::buffer_size(bytes->buffers(1)), 0u);
    bytes->fill("cd");  // nobody waits: nobody is told
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(bytes->whole());
    EXPECT_EQ(boost::asio::buffer_size(bytes->buffers(1)), 2u);
    // Whole or failed, a waiter is told at once.
    bytes->whenGrown([&] { ++wakes; });
    EXPECT_EQ(wakes, 3);

    auto failing = MessageBytes::filling(first.size() + 2, 2);
    failing->whenGrown([&] { ++wakes; });
    failing->failFilling();
    EXPECT_EQ(wakes, 4);
    failing->fill(first);
    EXPECT_TRUE(failing->failed());
    EXPECT_TRUE(failing->pieces().empty());
    failing->whenGrown([&] { ++wakes; });
    EXPECT_EQ(wakes, 5);
    EXPECT_TRUE(MessageBytes::filling(0, 0)->failed());
}

}  // namespace
}  // namespace quintarrow
