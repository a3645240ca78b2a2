#include "core/ClipboardPayload.h"

#include <boost/json.hpp>

#include "core/Base64Url.h"
#include "core/JsonText.h"
#include "core/QuintarrowProtocolError.h"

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

std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) malformed("\"" + std::string(key) + "\" is not a text");
    return std::string(value->get_string());
}

std::string requiredString(const json::object& object, std::string_view key,
                           const std::string& where) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        malformed(where + " has no text \"" + std::string(key) + "\"");
    }
    return std::string(value->get_string());
}

std::optional<std::int64_t> asInt64(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

PortableClipboardEntry readFileEntry(const json::object& entry) {
    const json::value* size = entry.if_contains("size");
    const std::optional<std::int64_t> sizeValue = size ? asInt64(*size) : std::nullopt;
    if (!sizeValue) malformed("a file entry has no whole-number \"size\"");
    return PortableClipboardEntry::file(requiredString(entry, "name", "a file entry"),
                                        requiredString(entry, "content", "a file entry"),
                                        *sizeValue);
}

}  // namespace

std::string PortableClipboardEntry::contentText() const {
    return bytes ? base64url(*bytes) : content;
}

bool PortableClipboardEntry::operator==(const PortableClipboardEntry& other) const {
    if (kind != other.kind || name != other.name || size != other.size) return false;
    if (bytes && other.bytes) return *bytes == *other.bytes;
    if (!bytes && !other.bytes) return content == other.content;
    return contentText() == other.contentText();
}

std::size_t payloadJsonSizeHint(const ClipboardPayload& payload) {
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
            size += 2 * perField + entry.name.size() +
                    (entry.bytes ? base64urlLength(entry.bytes->size()) : entry.content.size());
        }
    }
    if (payload.transfer) size += perField + payload.transfer->json.size();
    return size;
}

void appendPayloadJson(std::string& out, const ClipboardPayload& payload) {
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
                appendBase64url(out, *entry.bytes);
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

ClipboardPayload parsePayloadJson(std::string_view text) {
    boost::system::error_code error;
    const json::value root = json::parse(json::string_view(text.data(), text.size()), error);
    if (error || !root.is_object()) malformed("it is not a JSON object");
    const json::object& object = root.get_object();

    ClipboardPayload payload;
    const json::value* version = object.if_contains("version");
    const std::optional<std::int64_t> versionValue = version ? asInt64(*version) : std::nullopt;
    if (!versionValue) malformed("it has no whole-number \"version\"");
    if (*versionValue != 1) throw QuintarrowProtocolError::unsupportedVersion(*versionValue);
    payload.version = *versionValue;

    payload.text = optionalString(object, "text");
    payload.html = optionalString(object, "html");
    payload.rtf = optionalString(object, "rtf");
    payload.png = optionalString(object, "png");

    if (const json::value* bookmark = object.if_contains("bookmark");
        bookmark && !bookmark->is_null()) {
        if (!bookmark->is_object()) malformed("\"bookmark\" is not an object");
        payload.bookmark =
            ClipboardBookmark{requiredString(bookmark->get_object(), "title", "the bookmark"),
                              requiredString(bookmark->get_object(), "url", "the bookmark")};
    }

    if (const json::value* files = object.if_contains("files"); files && !files->is_null()) {
        if (!files->is_array()) malformed("\"files\" is not a list");
        std::vector<PortableClipboardEntry> entries;
        for (const json::value& entry : files->get_array()) {
            if (!entry.is_object()) malformed("a file entry is not an object");
            const json::value* kind = entry.get_object().if_contains("kind");
            // Entries of kinds this model does not know are skipped, like unknown keys.
            if (kind == nullptr || !kind->is_string() || kind->get_string() != "file") continue;
            entries.push_back(readFileEntry(entry.get_object()));
        }
        payload.files = std::move(entries);
    }

    if (const json::value* transfer = object.if_contains("transfer");
        transfer && !transfer->is_null()) {
        if (!transfer->is_object()) malformed("\"transfer\" is not an object");
        payload.transfer = ClipboardTransfer{json::serialize(*transfer)};
    }
    return payload;
}

}  // namespace quintarrow
