#pragma once

#include <cstdint>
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
struct PortableClipboardEntry {
    enum class Kind { file };

    static PortableClipboardEntry file(std::string name, std::string content, std::int64_t size) {
        return {Kind::file, std::move(name), std::move(content), size};
    }

    Kind kind = Kind::file;
    std::string name;
    std::string content;
    std::int64_t size = 0;

    bool operator==(const PortableClipboardEntry&) const = default;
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
