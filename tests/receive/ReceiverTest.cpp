#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "support/TemporaryFolder.h"

namespace quintarrow {

// Outcomes as gtest shows them when a case fails.
namespace receive_outcome {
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

EncryptedEnvelope sealed(const ClipboardPayload& payload, const std::string& code = pairingCode) {
    return QuintarrowCrypto::encrypt(payload, code, "test-sender", 1, 1700000000000, std::nullopt,
                                     boost::uuids::random_generator()());
}

/// An envelope sealed with the pairing code whose plaintext is `plaintext`, whatever it is.
EncryptedEnvelope sealedPlaintext(const std::string& plaintext) {
    EncryptedEnvelope envelope = sealed(ClipboardPayload{.text = "replaced"});
    envelope.nonce.fill(0x42);
    const auto key = QuintarrowCrypto::deriveKeys(pairingCode).payloadKey;
    const std::string associatedData = QuintarrowCrypto::associatedData(envelope);
    StreamEncryption encryption(
        key, envelope.nonce,
        std::span(reinterpret_cast<const std::uint8_t*>(associatedData.data()),
                  associatedData.size()));
    envelope.ciphertext.assign(plaintext.begin(), plaintext.end());
    encryption.encrypt(envelope.ciphertext);
    const auto tag = encryption.finish();
    envelope.ciphertext.insert(envelope.ciphertext.end(), tag.begin(), tag.end());
    return envelope;
}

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

struct Case {
    const char* name;
    /// Fed to the receiver in turn; what became of the last one is checked.
    std::vector<RelayEvent> events;
    /// The last event's outcomes; nothing when it gives no receipt. A saved path is given
    /// relative to the case's folder.
    std::optional<std::vector<ReceiveOutcome>> expected;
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
    const std::string fileBytes("notes\0\x01\xff\n", 9);
    const auto once = sealed(withFiles({fileEntry("once.txt", "1")}));
    auto wrongSize = fileEntry("short.txt", "abc");
    wrongSize.size = 99;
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
             ItemPart::file, "notes.txt", "Cannot create notes.txt: No such file or directory"}},
         .delivered = true,
         .folder = Folder::removed},
    };
    // The superuser writes into a read-only folder all the same.
    if (geteuid() != 0) {
        cases.push_back(
            {.name = "a file that cannot be written: a read-only folder",
             .events = {received(sealed(withFiles({fileEntry("notes.txt", "n")})))},
             .expected = std::vector<ReceiveOutcome>{Refused{
                 ItemPart::file, "notes.txt", "Cannot create notes.txt: Permission denied"}},
             .delivered = true,
             .folder = Folder::readOnly});
    }

    test::TemporaryFolder root;
    int number = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folderPath = root.path() / std::to_string(++number);
        std::filesystem::create_directory(folderPath);
        const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        if (c.folder == Folder::removed) std::filesystem::remove(folderPath);
        if (c.folder == Folder::readOnly) {
            std::filesystem::permissions(folderPath, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
        }
        HandledEnvelopes handled(root.path() / ("handled-" + std::to_string(number)));
        Receiver receiver(pairingCode, folder, folderPath, &handled);

        std::optional<Receipt> receipt;
        for (auto& event : c.events) receipt = receiver.handle(event);

        if (!c.expected) {
            EXPECT_FALSE(receipt);
        } else if (!receipt) {
            ADD_FAILURE() << "no receipt";
        } else {
            std::vector<ReceiveOutcome> expected = *c.expected;
            for (auto& outcome : expected) {
                if (auto* saved = std::get_if<Saved>(&outcome))
                    saved->path = folderPath / saved->path;
            }
            EXPECT_EQ(receipt->outcomes, expected);
            EXPECT_EQ(receipt->counts(), c.counts);
            EXPECT_EQ(receipt->sender, c.sender);
            EXPECT_EQ(receipt->item.has_value(), c.delivered);
            if (receipt->item) {
                EXPECT_EQ(receipt->item->id, receipt->id);
                EXPECT_EQ(receipt->item->sender, c.sender);
                std::vector<std::filesystem::path> savedFiles;
                for (const auto& [name, content] : c.files) savedFiles.push_back(folderPath / name);
                EXPECT_EQ(receipt->item->savedFiles, savedFiles);
            }
        }
        if (c.folder != Folder::removed) {
            std::filesystem::permissions(folderPath, std::filesystem::perms::owner_all);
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

}  // namespace
}  // namespace quintarrow
