/*
 * Writes a clipboard payload as one compact JSON object and compares file entries that hold either
 * raw bytes or base64url text. payloadJson reserves an estimated size and hands the string to
 * appendPayloadJson, which goes through the optional fields in order and encodes file bytes
 * straight into the output. A caller that passes a deferred list receives offsets instead of
 * encoded bytes and has to put the text in itself.
 */
#include "protocol/ClipboardPayload.h"

#include <boost/json.hpp>

#include "protocol/Base64Url.h"
#include "protocol/JsonText.h"
#include "protocol/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

void appendField(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    json_text::appendString(out, key, key);
    out.push_back(':');
    json_text::appendString(out, value, key);
}

[[noreturn]] void malformed(const std::string& what) {
    throw QuintarrowProtocolError::malformed("The clipboard item is malformed: " + what + ".");
}

}  // namespace

std::string PortableClipboardEntry::contentText() const {
    return bytes ? base64url(*bytes) : content;
}

// Two entries of the same form are compared directly, without encoding. A mixed pair encodes the
// bytes of one side into a temporary string, which is why the cheap fields, size among them, are
// compared first.
bool PortableClipboardEntry::operator==(const PortableClipboardEntry& other) const {
    if (kind != other.kind || name != other.name || size != other.size) return false;
    if (bytes && other.bytes) return *bytes == *other.bytes;
    if (!bytes && !other.bytes) return content == other.content;
    return contentText() == other.contentText();
}

std::size_t payloadJsonSizeHint(const ClipboardPayload& payload, bool withFileBytes) {
    // Field names, quotation marks and numbers: a generous constant per field.
    constexpr std::size_t perField = 48;
    auto text = [](const std::optional<std::string>& value) {
        return value ? value->size() + perField : 0;
    };
    std::size_t size =
        perField + text(payload.text) + text(payload.html) + text(payload.rtf) + text(payload.png);
    if (payload.bookmark) {
        size += 2 * perField + payload.bookmark->title.size() + payload.bookmark->url.size();
    }
    if (payload.files) {
        for (const PortableClipboardEntry& entry : *payload.files) {
            // An entry named "a.txt" with 4 bytes adds 96 + 5 + 6 = 107, or 101 when the bytes are
            // left out. Escaped characters can make the real text longer, so the result serves for
            // reserving, not as a limit.
            size += 2 * perField + entry.name.size() +
                    (!entry.bytes    ? entry.content.size()
                     : withFileBytes ? base64urlLength(entry.bytes->size())
                                     : 0);
        }
    }
    if (payload.transfer) size += perField + payload.transfer->json.size();
    return size;
}

void appendPayloadJson(std::string& out, const ClipboardPayload& payload,
                       std::vector<DeferredBase64url>* deferred) {
    // The version is written unconditionally, so every later field can begin with a comma; a
    // payload with nothing else set becomes {"version":1}.
    out += "{\"version\":" + std::to_string(payload.version);
    if (payload.text) appendField(out, "text", *payload.text);
    if (payload.html) appendField(out, "html", *payload.html);
    if (payload.rtf) appendField(out, "rtf", *payload.rtf);
    if (payload.bookmark) {
        out += ",\"bookmark\":{\"title\":";
        json_text::appendString(out, payload.bookmark->title, "bookmark title");
        out += ",\"url\":";
        json_text::appendString(out, payload.bookmark->url, "bookmark address");
        out.push_back('}');
    }
    if (payload.png) appendField(out, "png", *payload.png);
    // A list that is present but empty is still written, as "files":[], which keeps it distinct
    // from an absent one.
    if (payload.files) {
        out += ",\"files\":[";
        bool first = true;
        for (const PortableClipboardEntry& entry : *payload.files) {
            if (!first) out.push_back(',');
            first = false;
            out += "{\"kind\":\"file\",\"name\":";
            json_text::appendString(out, entry.name, "file name");
            out += ",\"content\":";
            if (entry.bytes) {
                // The base64url alphabet needs no escaping.
                out.push_back('"');
                if (deferred) {
                    // The offset is taken after the opening quotation mark and counts from the
                    // start of the whole string, including whatever it held before this call. It
                    // does not count the left-out text of earlier entries, so inserting that text
                    // in place shifts the later offsets.
                    deferred->push_back({out.size(), entry.bytes});
                } else {
                    appendBase64url(out, *entry.bytes);
                }
                out.push_back('"');
            } else {
                json_text::appendString(out, entry.content, "file content");
            }
            out += ",\"size\":" + std::to_string(entry.size) + "}";
        }
        out.push_back(']');
    }
    if (payload.transfer) {
        // Kept as the compact text of a JSON object that was read before; checked again here so
        // that a hand-made value cannot break the payload.
        boost::system::error_code error;
        const json::value transfer = json::parse(payload.transfer->json, error);
        if (error || !transfer.is_object()) malformed("\"transfer\" is not a JSON object");
        // The parsed value is written, not the stored string, so whitespace between its tokens
        // does not reach the output.
        out += ",\"transfer\":" + json::serialize(transfer);
    }
    out.push_back('}');
}

std::string payloadJson(const ClipboardPayload& payload) {
    std::string out;
    out.reserve(payloadJsonSizeHint(payload));
    appendPayloadJson(out, payload);
    return out;
}

}  // namespace quintarrow
