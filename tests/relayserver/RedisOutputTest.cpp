// Commands as the Redis connection writes them: the bytes Redis reads, in order, however the
// socket takes them, with long arguments written from where they are.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relayserver/redis/RedisOutput.h"

namespace quintarrow {
namespace {

/// Takes `step` bytes at a time (all that is offered when 0) until nothing is left.
std::string drain(RedisOutput& output, std::size_t step) {
    std::string written;
    std::array<iovec, 3> buffers{};
    while (!output.empty()) {
        std::string offered;
        const std::size_t count = output.next(buffers);
        for (std::size_t i = 0; i < count; ++i) {
            offered.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
        }
        const std::size_t taken = step == 0 ? offered.size() : std::min(step, offered.size());
        written += offered.substr(0, taken);
        output.written(taken);
    }
    return written;
}

TEST(RedisOutput, WritesCommandsInOrderHoweverTheSocketTakesThem) {
    const std::string large(RedisOutput::referredSize, 'L');
    const std::string binary("a\0\r\nb", 5);
    auto kept = std::make_shared<const std::string>(large);
    const std::string expected =
        "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
        "*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$0\r\n\r\n$" +
        std::to_string(large.size()) + "\r\n" + large +
        "\r\n"
        "*2\r\n$3\r\nSET\r\n$5\r\n" +
        binary + "\r\n";
    // Whole, a byte at a time, and in steps that end inside every part.
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(4099)}) {
        RedisOutput output;
        const std::string_view get[] = {"GET", "k"};
        const std::string_view hset[] = {"HSET", "h", "", *kept};
        const std::string_view set[] = {"SET", binary};
        output.add(get, nullptr);
        output.add(hset, kept);
        output.add(set, nullptr);
        EXPECT_EQ(drain(output, step), expected) << step;
    }
}

TEST(RedisOutput, LongArgumentsAreWrittenFromWhereTheyAreOnlyWhenKept) {
    auto kept = std::make_shared<const std::string>(RedisOutput::referredSize, 'x');
    const std::string shortOne(RedisOutput::referredSize - 1, 'y');
    const std::string_view arguments[] = {"HSET", *kept, shortOne};
    std::array<iovec, 8> buffers{};

    RedisOutput referring;
    referring.add(arguments, kept);
    const std::size_t count = referring.next(buffers);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(buffers[1].iov_base, kept->data());
    EXPECT_EQ(buffers[1].iov_len, kept->size());
    // Once partly written, the rest still comes from the same bytes.
    referring.written(buffers[0].iov_len + 10);
    ASSERT_EQ(referring.next(buffers), 2u);
    EXPECT_EQ(buffers[0].iov_base, kept->data() + 10);

    RedisOutput copying;
    copying.add(arguments, nullptr);
    ASSERT_EQ(copying.next(buffers), 1u);
    EXPECT_NE(buffers[0].iov_base, kept->data());
}

}  // namespace
}  // namespace quintarrow
