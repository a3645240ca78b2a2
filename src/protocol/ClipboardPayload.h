#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarrow {

struct ClipboardBookmark {
    std::string title;
    std::string url;

    bool operator==(const ClipboardBookmark&) const = default;
};

/// One entry of a payload's file list. The model has a single kind, a file: its portable name,
/// its bytes as unpadded base64url text, and its size in bytes before encoding.
///
/// An entry made from a file's bytes keeps the bytes instead of the text (`content` stays empty)
/// and is encoded only when the payload is written: a 32 MiB file is then held once, not once
/// more as 43 MiB of text. Both forms of the same bytes are equal.
struct PortableClipboardEntry {
    enum class Kind { file };

    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    static PortableClipboardEntry file(std::string name, std::string content, std::int64_t size) {
        return {Kind::file, std::move(name), std::move(content), size, nullptr};
    }

    /// A file entry of these bytes, their count as its size; `bytes` must not be null.
    static PortableClipboardEntry fileOfBytes(std::string name, Bytes bytes) {
        const auto size = static_cast<std::int64_t>(bytes->size());
        return {Kind::file, std::move(name), {}, size, std::move(bytes)};
    }

    Kind kind = Kind::file;
    std::string name;
    std::string content;
    std::int64_t size = 0;
    /// When set, the entry's content is the base64url text of these bytes and `content` is
    /// empty. Shared, never changed.
    Bytes bytes;

    /// `content`, or the text of `bytes` made now.
    std::string contentText() const;

    bool operator==(const PortableClipboardEntry& other) const;
};

/// A transfer announcement of the main application. The share target never builds one; a
/// reader keeps the JSON object it received, as compact JSON text, so that nothing is lost.
struct ClipboardTransfer {
    std::string json;

    bool operator==(const ClipboardTransfer&) const = default;
};

/// One clipboard record. Built with aggregate initialisation in field order; stores the values
/// unchanged. Texts are UTF-8.
struct ClipboardPayload {
    std::int64_t version = 1;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> rtf;
    std::optional<ClipboardBookmark> bookmark;
    std::optional<std::string> png;
    std::optional<std::vector<PortableClipboardEntry>> files;
    std::optional<ClipboardTransfer> transfer;

    bool operator==(const ClipboardPayload&) const = default;
};

/// The payload's wire form: one compact JSON object, keys in field order, absent fields left
/// out. Throws `QuintarrowProtocolError::malformed` when a text is not valid UTF-8.
std::string payloadJson(const ClipboardPayload& payload);

/// A file's bytes whose base64url text `appendPayloadJson` left out: it belongs at `offset` of
/// the output, between the quotation marks written there.
struct DeferredBase64url {
    std::size_t offset = 0;
    PortableClipboardEntry::Bytes bytes;
};

/// Appends the wire form to `out`, encoding file bytes straight into it; throws as above, with
/// `out` then holding a part of the form. With `deferred`, file bytes are not encoded but listed
/// there, in order: everything that can fail is then done, and what is left is only encoding.
void appendPayloadJson(std::string& out, const ClipboardPayload& payload,
                       std::vector<DeferredBase64url>* deferred = nullptr);

/// The wire form's length when no text needs escaping: what to reserve before appending it.
/// Without `withFileBytes`, for an output that leaves the text of file bytes out (`deferred`).
std::size_t payloadJsonSizeHint(const ClipboardPayload& payload, bool withFileBytes = true);

/// Reads the wire form, keys in any order, unknown keys ignored (of a key given twice, the last
/// counts). Throws `QuintarrowProtocolError::malformed` for anything that is not such an object,
/// and `unsupportedVersion` for a version other than 1.
ClipboardPayload parsePayloadJson(std::string_view json);

/// Reads the wire form like `parsePayloadJson` from a buffer that is of no use afterwards: the
/// pages already read are handed back to the system while the payload's strings grow, so that
/// a payload of tens of megabytes is not held twice. The buffer's bytes are unspecified
/// afterwards.
ClipboardPayload parsePayloadJsonReleasing(std::span<std::uint8_t> json);

namespace detail {
/// `parsePayloadJson` reading the text in pieces of `pieceSize` bytes, as the releasing form
/// does; for the fuzz target, which compares both.
ClipboardPayload parsePayloadJsonInPieces(std::string_view json, std::size_t pieceSize);
}  // namespace detail

}  // namespace quintarrow
