/*
 * Runs a Receiver on real folders and envelopes and checks both its receipts and the files it
 * leaves. The first test goes through a table of events, one fresh folder and record for each
 * case. The other two fork a child that hits a file size limit or ends in the middle of a save,
 * and then let the parent carry on with the same folder and record, as a restarted receiver would.
 * Together they hold the receiver to one rule: an item is saved whole and once, or can still be
 * saved when it comes again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/RelayMessages.h"
#include "protocol/StreamEncryption.h"
#include "receive/HandledEnvelopes.h"
#include "receive/Receiver.h"
#include "receive/StagedItem.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {

// Outcomes as gtest shows them when a case fails.
namespace receive_outcome {
// These stand in the namespace of the outcome types because gtest finds PrintTo by the type of its
// argument; in the unnamed namespace below they would not be found.
static void PrintTo(const Link& link, std::ostream* out) {
    *out << "Link{" << link.url << ", " << link.title << "}";
}
static void PrintTo(const Text& text, std::ostream* out) { *out << "Text{" << text.text << "}"; }
static void PrintTo(const Saved& saved, std::ostream* out) {
    *out << "Saved{" << int(saved.part) << ", " << saved.name << ", " << saved.size << ", "
         << saved.path << "}";
}
static void PrintTo(const Refused& refused, std::ostream* out) {
    *out << "Refused{" << int(refused.part) << ", " << refused.name << ", " << refused.reason
         << "}";
}
static void PrintTo(const Duplicate&, std::ostream* out) { *out << "Duplicate{}"; }
static void PrintTo(const Unreadable& unreadable, std::ostream* out) {
    *out << "Unreadable{" << unreadable.reason << "}";
}
static void PrintTo(const NotRemembered& forgotten, std::ostream* out) {
    *out << "NotRemembered{" << forgotten.reason << "}";
}
}  // namespace receive_outcome

namespace {

using namespace receive_outcome;

constexpr const char* pairingCode = "quiet meadow 7";

// Each call draws a new random identifier, so sealing the same payload twice gives two different
// items. A test of repeats has to reuse one envelope.
EncryptedEnvelope sealed(const ClipboardPayload& payload, const std::string& code = pairingCode) {
    return QuintarrowCrypto::encrypt(payload, code, "test-sender", 1, 1700000000000, std::nullopt,
                                     boost::uuids::random_generator()());
}

/// An envelope sealed with the pairing code whose plaintext is `plaintext`, whatever it is.
EncryptedEnvelope sealedPlaintext(const std::string& plaintext) {
    // Sealing an ordinary payload first fills in the identifier, sender and times. Only the nonce
    // and ciphertext are then replaced, which lets a test seal JSON that the payload writer would
    // not produce, such as a number for "text".
    EncryptedEnvelope envelope = sealed(ClipboardPayload{.text = "replaced"});
    envelope.nonce.fill(0x42);
    const auto key = QuintarrowCrypto::deriveKeys(pairingCode).payloadKey;
    // Taken after the nonce is set, so that it describes the envelope in the state in which it is
    // returned.
    const std::string associatedData = QuintarrowCrypto::associatedData(envelope);
    StreamEncryption encryption(
        key, envelope.nonce,
        std::span(reinterpret_cast<const std::uint8_t*>(associatedData.data()),
                  associatedData.size()));
    envelope.ciphertext.assign(plaintext.begin(), plaintext.end());
    // Works in place on the copied plaintext. The tag must come from finish() after this and goes
    // at the end of the ciphertext, where decryption looks for it; without it the envelope would
    // be refused as undecryptable before its JSON was read.
    encryption.encrypt(envelope.ciphertext);
    const auto tag = encryption.finish();
    envelope.ciphertext.insert(envelope.ciphertext.end(), tag.begin(), tag.end());
    return envelope;
}

// Announces the true size of the content; a test that wants a mismatch changes `size` afterwards.
PortableClipboardEntry fileEntry(const std::string& name, const std::string& content) {
    return PortableClipboardEntry::file(name, base64url(content),
                                        static_cast<std::int64_t>(content.size()));
}

ClipboardPayload withFiles(std::vector<PortableClipboardEntry> files) {
    ClipboardPayload payload;
    payload.files = std::move(files);
    return payload;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

/// What the folder that the receiver saves into is like.
enum class Folder { writable, readOnly, removed };

// One row of the table. The defaults describe an item that counts but is not passed on, from a
// sender without a known name, saved into a writable folder that ends up empty.
struct Case {
    const char* name;
    /// Fed to the receiver in turn; what became of the last one is checked.
    std::vector<RelayEvent> events;
    /// The last event's outcomes; nothing when it gives no receipt. A saved path is given
    /// relative to the case's folder.
    std::optional<std::vector<ReceiveOutcome>> expected;
    // False only for a repeat in this table: refused and unreadable messages count too.
    bool counts = true;
    /// The item goes on to the clipboard and notifications.
    bool delivered = false;
    RelayDevice sender = {"test-sender", ""};
    Folder folder = Folder::writable;
    /// Files the folder holds afterwards, with their contents.
    std::vector<std::pair<std::string, std::string>> files = {};
};

RelayEvent received(EncryptedEnvelope envelope) {
    return relay_event::Received{std::move(envelope)};
}

TEST(Receiver, TurnsEachEnvelopeIntoWhatBecameOfIt) {
    // The length is given because of the NUL inside: 5 letters and 4 more bytes make 9, where a
    // plain literal would stop after 5.
    const std::string fileBytes("notes\0\x01\xff\n", 9);
    // Kept in a variable so that the case with a repeat delivers the same identifier twice.
    const auto once = sealed(withFiles({fileEntry("once.txt", "1")}));
    auto wrongSize = fileEntry("short.txt", "abc");
    // The content stays 3 bytes long, so the receiver has to compare the two and cannot rely on
    // the announced size.
    wrongSize.size = 99;
    // Two kinds of refusal are told apart here. A file with the wrong size is refused for good and
    // the item is still delivered. A file that could not be written has `true` as its last field
    // and the item is not delivered, as a later delivery may succeed.
    std::vector<Case> cases = {
        {.name = "text, from a device the relay announced",
         .events = {relay_event::Connected{{{"test-sender", "Phone"}}},
                    received(sealed({.text = "hello\nworld"}))},
         .expected = std::vector<ReceiveOutcome>{Text{"hello\nworld"}},
         .delivered = true,
         .sender = {"test-sender", "Phone"}},
        {.name = "link, its address not shown again as text",
         .events = {received(
             sealed({.text = "https://example.com/a",
                     .bookmark = ClipboardBookmark{"Example", "https://example.com/a"}}))},
         .expected = std::vector<ReceiveOutcome>{Link{"https://example.com/a", "Example"}},
         .delivered = true},
        {.name = "file saved under its portable name",
         .events = {received(sealed(withFiles({fileEntry("../notes.txt", fileBytes)})))},
         .expected =
             std::vector<ReceiveOutcome>{Saved{ItemPart::file, "notes.txt", 9, "notes.txt"}},
         .delivered = true,
         .files = {{"notes.txt", fileBytes}}},
        {.name = "sealed with another pairing code",
         .events = {received(sealed({.text = "for another room"}, "another pairing code"))},
         .expected = std::vector<ReceiveOutcome>{Refused{
             ItemPart::item, "",
             "The clipboard item could not be decrypted with this pairing code."}}},
        {.name = "malformed payload",
         .events = {received(sealedPlaintext(R"({"version":1,"text":5})"))},
         .expected = std::vector<ReceiveOutcome>{Refused{
             ItemPart::item, "", "The clipboard item is malformed: \"text\" is not a text."}}},
        {.name = "file whose content does not match its size",
         .events = {received(sealed(withFiles({wrongSize})))},
         .expected = std::vector<ReceiveOutcome>{Refused{
             ItemPart::file, "short.txt", "its content is 3 bytes, not the 99 it announces."}},
         .delivered = true},
        {.name = "the same envelope twice",
         .events = {received(once), received(once)},
         .expected = std::vector<ReceiveOutcome>{Duplicate{}},
         .counts = false,
         .files = {{"once.txt", "1"}}},
        {.name = "a message that is not an envelope",
         .events = {relay_event::Notice{relay_text::unreadableEnvelope, true}},
         .expected = std::vector<ReceiveOutcome>{Unreadable{relay_text::unreadableEnvelope}},
         .sender = {}},
        {.name = "a notice that is no item",
         .events = {relay_event::Notice{relay_text::unreadableMessage}},
         .expected = std::nullopt},
        {.name = "a file that cannot be written: its folder was removed",
         .events = {received(sealed(withFiles({fileEntry("notes.txt", "n")})))},
         .expected = std::vector<ReceiveOutcome>{Refused{
             ItemPart::file, "notes.txt", "Cannot create notes.txt: No such file or directory",
             true}},
         .folder = Folder::removed},
    };
    // The superuser writes into a read-only folder all the same.
    if (geteuid() != 0) {
        cases.push_back(
            {.name = "a file that cannot be written: a read-only folder",
             .events = {received(sealed(withFiles({fileEntry("notes.txt", "n")})))},
             .expected = std::vector<ReceiveOutcome>{Refused{
                 ItemPart::file, "notes.txt", "Cannot create notes.txt: Permission denied", true}},
             .folder = Folder::readOnly});
    }

    test::TemporaryFolder root;
    int number = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number keeps folder and record apart for each case, so no case finds files or
        // identifiers of an earlier one.
        const auto folderPath = root.path() / std::to_string(++number);
        std::filesystem::create_directory(folderPath);
        const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        // The open descriptor outlives the folder's name. Creating a file through it then fails
        // with "No such file or directory", the reason that the case expects.
        if (c.folder == Folder::removed) std::filesystem::remove(folderPath);
        // Read and search rights without write: the folder can be listed and entered, but no file
        // can be created in it.
        if (c.folder == Folder::readOnly) {
            std::filesystem::permissions(folderPath, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
        }
        // The record lies beside the case's folder and not in it, as the entries in that folder
        // are counted below.
        HandledEnvelopes handled(root.path() / ("handled-" + std::to_string(number)));
        Receiver receiver(pairingCode, folder, folderPath, &handled);

        std::optional<Receipt> receipt;
        // Each receipt replaces the one before, so earlier events only set the scene: Connected
        // names the device, and a first delivery makes the second a repeat.
        for (auto& event : c.events) receipt = receiver.handle(event);

        if (!c.expected) {
            EXPECT_FALSE(receipt);
        } else if (!receipt) {
            ADD_FAILURE() << "no receipt";
        } else {
            // A copy, because the table can only give bare names: the folder's path is not known
            // until the case runs.
            std::vector<ReceiveOutcome> expected = *c.expected;
            for (auto& outcome : expected) {
                if (auto* saved = std::get_if<Saved>(&outcome))
                    saved->path = folderPath / saved->path;
            }
            EXPECT_EQ(receipt->outcomes, expected);
            EXPECT_EQ(receipt->counts(), c.counts);
            EXPECT_EQ(receipt->sender, c.sender);
            // An absent item is what keeps repeats, undecryptable envelopes and failed saves away
            // from the clipboard and notifications.
            EXPECT_EQ(receipt->item.has_value(), c.delivered);
            if (receipt->item) {
                EXPECT_EQ(receipt->item->id, receipt->id);
                EXPECT_EQ(receipt->item->sender, c.sender);
                // Compared as a list, so the files in a row must stand in the order in which the
                // item holds them.
                std::vector<std::filesystem::path> savedFiles;
                for (const auto& [name, content] : c.files) savedFiles.push_back(folderPath / name);
                EXPECT_EQ(receipt->item->savedFiles, savedFiles);
            }
        }
        // A removed folder has nothing to list. The others get all rights back first, so that the
        // read-only one can be cleaned up with its parent.
        if (c.folder != Folder::removed) {
            std::filesystem::permissions(folderPath, std::filesystem::perms::owner_all);
            // The iterator also gives hidden names, so a staged file left behind makes the count
            // too high.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folderPath),
                                    std::filesystem::directory_iterator()),
                      std::ptrdiff_t(c.files.size()));
            for (const auto& [name, content] : c.files) {
                EXPECT_EQ(readFile(folderPath / name), content) << name;
            }
        }
        close(folder);
    }
}

/// The names in a folder, hidden ones included, with their contents.
std::map<std::string, std::string> contentsOf(const std::filesystem::path& folder) {
    // A map sorts by name, so comparisons do not depend on the order in which the folder is
    // listed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = readFile(entry.path());
    }
    return files;
}

TEST(Receiver, AnItemThatCannotBeSavedLeavesNothingAndIsSavedWholeWhenItComesAgain) {
    test::TemporaryFolder root;
    const auto folderPath = root.path() / "inbox";
    std::filesystem::create_directory(folderPath);
    const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto handledFile = root.path() / "handled";
    // 200 KiB is well over the 64 KiB limit set below, while the 5 bytes of a.txt fit. The failure
    // thus comes when one file of the item has already been written.
    const std::string large(200 * 1024, 'b');
    const EncryptedEnvelope envelope =
        sealed(withFiles({fileEntry("a.txt", "first"), fileEntry("b.bin", large)}));

    // A disk that takes no file over 64 KiB: the second file cannot be written.
    const pid_t child = fork();
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets
        // the write fail with "File too large" for the receiver to handle.
        signal(SIGXFSZ, SIG_IGN);
        // Applies to the child alone. The parent keeps its own limit and can save the same item
        // later.
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        HandledEnvelopes handled(handledFile);
        Receiver receiver(pairingCode, folder, folderPath, &handled);
        const Receipt receipt = receiver.receive(envelope);
        // The one outcome is the refusal of b.bin; a.txt must not be reported as saved, since it
        // is taken back.
        const std::vector<ReceiveOutcome> expected = {
            Refused{ItemPart::file, "b.bin", "Cannot write b.bin: File too large", true}};
        // The child's verdict travels in its exit status, because gtest failures recorded in a
        // forked process do not reach the parent.
        _exit(receipt.outcomes == expected && !receipt.item && !handled.contains(envelope.id) ? 0
                                                                                              : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the full disk was not refused";
    EXPECT_TRUE(contentsOf(folderPath).empty()) << "half an item was left behind";

    // With room again, the relay's next delivery saves all of it, once.
    HandledEnvelopes handled(handledFile);
    // Had the failed attempt been recorded, the next delivery would be taken for a repeat and the
    // item lost.
    EXPECT_FALSE(handled.contains(envelope.id));
    Receiver receiver(pairingCode, folder, folderPath, &handled);
    const Receipt receipt = receiver.receive(envelope);
    EXPECT_EQ(receipt.outcomes,
              (std::vector<ReceiveOutcome>{
                  Saved{ItemPart::file, "a.txt", 5, folderPath / "a.txt"},
                  Saved{ItemPart::file, "b.bin", large.size(), folderPath / "b.bin"}}));
    EXPECT_EQ(contentsOf(folderPath),
              (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.bin", large}}));
    EXPECT_TRUE(handled.contains(envelope.id));
    // The same receiver now knows the item, and a further delivery must not save second copies.
    EXPECT_EQ(receiver.receive(envelope).outcomes, (std::vector<ReceiveOutcome>{Duplicate{}}));
    close(folder);
}

TEST(Receiver, ACrashAtAnyPointLeavesTheItemSavedOnceOrToBeSaved) {
    // Where a receiver is ended (SIGKILL, power) while it saves an item of two files.
    enum class CrashAfter { stagingOneFile, stagingBoth, listing, recording, placingOne };
    // `recorded` is the dividing line. Before the identifier is in the record, a restart must drop
    // the staged files and wait for the relay; after it, the relay's copy will be a repeat, so the
    // restart itself must put the files in place.
    struct CrashCase {
        const char* name;
        CrashAfter crash;
        bool recorded;
    };
    const CrashCase cases[] = {
        {"after staging one file", CrashAfter::stagingOneFile, false},
        {"after staging both", CrashAfter::stagingBoth, false},
        {"after listing them", CrashAfter::listing, false},
        {"after recording the item", CrashAfter::recording, true},
        {"after placing one file", CrashAfter::placingOne, true},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder root;
        const auto folderPath = root.path() / "inbox";
        std::filesystem::create_directory(folderPath);
        const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        const auto handledFile = root.path() / "handled";
        const EncryptedEnvelope envelope =
            sealed(withFiles({fileEntry("a.txt", "first"), fileEntry("b.txt", "second")}));

        // The receiver's steps up to the crash, in a process that then ends without cleaning up.
        const pid_t child = fork();
        if (child == 0) {
            HandledEnvelopes handled(handledFile);
            // Uses the staging steps directly and not through a Receiver, so that the child can
            // stop between any two of them.
            StagedItem staging(folder, envelope.id);
            auto bytes = [](const char* text) {
                return onePiece({reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)});
            };
            staging.add("a.txt", bytes("first"));
            if (c.crash != CrashAfter::stagingOneFile) staging.add("b.txt", bytes("second"));
            // The enumerators stand in the order of the steps, so `>=` runs each step up to the
            // crash. With `recording`, for example, both files are staged, listed and recorded,
            // but none is placed. A new crash point has to be put in at its place in that order.
            if (c.crash >= CrashAfter::listing) staging.prepare();
            if (c.crash >= CrashAfter::recording) handled.remember(envelope.id);
            if (c.crash == CrashAfter::placingOne) {
                // The hidden name is built from the envelope's identifier and the file's number, 0
                // for a.txt, which was added first. After this move b.txt is still only staged.
                moveWithoutOverwriting(folder, ".quintarrow-" + envelope.id + ".0.part", "a.txt");
            }
            // Skips the destructors of `staging` and `handled`, which a killed process would not
            // run either.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The next run finishes or undoes what it finds, and the relay delivers the item again.
        HandledEnvelopes handled(handledFile);
        // Read from disk by a new instance, this shows that the crash fell on the intended side of
        // the record.
        EXPECT_EQ(handled.contains(envelope.id), c.recorded);
        Receiver receiver(pairingCode, folder, folderPath, &handled);
        // Has to come before the next delivery: for a recorded item, receive() answers only with a
        // repeat and would not bring back the files.
        receiver.finishInterruptedSaves();
        const Receipt again = receiver.receive(envelope);
        // A recorded item gives the one Duplicate; an unrecorded one is saved now and gives an
        // outcome for each of its two files.
        EXPECT_EQ(again.outcomes.size(), c.recorded ? 1u : 2u);
        // The whole content is compared, so leftover hidden files or second copies under other
        // names would fail as well.
        EXPECT_EQ(contentsOf(folderPath),
                  (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", "second"}}));
        EXPECT_TRUE(handled.contains(envelope.id));
        close(folder);
    }
}

}  // namespace
}  // namespace quintarrow
