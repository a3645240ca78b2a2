/*
 * Checks the place in a room's stream from which a receiver goes on after reconnecting, and the
 * small file that keeps it. One test feeds events with their receipts to follow() and after each
 * step compares the position in memory with one read afresh from the file. The other gives the
 * parser whole, damaged and foreign texts. An item that could still be saved holds the position
 * back, so that the relay sends it again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "receive/RoomPosition.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using namespace receive_outcome;

const std::string relay = "wss://relay.example/";
const std::string room(64, 'a');

// The envelope stays empty because what became of it is told by the receipt given alongside.
RelayEvent arrived(const std::string& position) {
    return relay_event::Received{EncryptedEnvelope{}, position};
}

Receipt receipt(std::vector<ReceiveOutcome> outcomes) {
    return Receipt{.id = "id", .outcomes = std::move(outcomes)};
}

const Receipt saved = receipt({Saved{ItemPart::file, "a.txt", 1, "/tmp/a.txt"}});
const Receipt repeat = receipt({Duplicate{}});
const Receipt undecryptable = receipt({Refused{ItemPart::item, "", "wrong code"}});
// Differs from the undecryptable one by the last `true`: saving may work later, so this one holds
// the position, while a wrong code would fail again and is passed over.
const Receipt unsaved = receipt({Refused{ItemPart::file, "b.bin", "disk full", true}});

TEST(RoomPosition, MovesOnlyOverWhatIsDoneWithUntilTheNextConnection) {
    test::TemporaryFolder folder;
    const auto file = folder.path() / "room-position";
    RoomPosition position(file, relay, room);
    EXPECT_EQ(position.current(), "");

    struct Step {
        RelayEvent event;
        std::optional<Receipt> receipt;
        const char* after;
    };
    // After "4" fails, "5" is saved but the position stays at "3"; moving to "5" would keep "4"
    // from coming again. The new connection ends the hold, and "5" then arrives as a repeat and is
    // passed.
    const Step steps[] = {
        {relay_event::Connected{}, std::nullopt, ""},
        {arrived("1"), saved, "1"},
        {arrived("2"), repeat, "2"},
        {arrived("3"), undecryptable, "3"},
        // From an older relay: nothing to move to.
        {arrived(""), saved, "3"},
        // Not saved: this one and everything after it come again on the next connection.
        {arrived("4"), unsaved, "3"},
        {arrived("5"), saved, "3"},
        {relay_event::Connected{}, std::nullopt, "3"},
        {arrived("4"), saved, "4"},
        {arrived("5"), repeat, "5"},
    };
    for (const auto& step : steps) {
        position.follow(step.event, step.receipt);
        EXPECT_EQ(position.current(), step.after);
        // A new instance sees only the file, so each move must be on disk by the time follow()
        // returns.
        EXPECT_EQ(RoomPosition(file, relay, room).current(), step.after);
    }
    // Kept for this relay and room only.
    EXPECT_EQ(RoomPosition(file, "wss://other.example/", room).current(), "");
    EXPECT_EQ(RoomPosition(file, relay, std::string(64, 'b')).current(), "");
}

TEST(RoomPosition, AFileIsReadOnlyWhenItIsWholeAndForThisRoom) {
    // The file has three lines: relay, room and position, each with its line break.
    const std::string mine = relay + '\n' + room + '\n';
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> position;
    };
    // An empty position is a valid answer, meaning the start, and differs from nothing, which
    // means that the file is not to be used. "17-2" without its final line break gives nothing,
    // since a write cut short could have lost digits.
    const Case cases[] = {
        {"whole", mine + "17-2\n", "17-2"},
        {"the start", mine + "\n", ""},
        {"cut short", mine + "17-2", std::nullopt},
        {"a line more", mine + "17-2\nx\n", std::nullopt},
        {"another relay", "wss://other/\n" + room + "\n17-2\n", std::nullopt},
        {"another room", relay + "\n" + std::string(64, 'b') + "\n17-2\n", std::nullopt},
        {"longer than any position", mine + std::string(129, '1') + "\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRoomPosition(c.text, relay, room), c.position) << c.name;
    }
}

}  // namespace
}  // namespace quintarrow
