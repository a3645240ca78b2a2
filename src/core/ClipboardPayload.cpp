/*
 * Builds the JSON text of a clipboard record by appending to one local string, in the order of the
 * struct's fields. The version is always written first, which is why everything after it can begin
 * with its own comma. Text values pass through `json_text::appendString`, which escapes them and
 * throws on invalid UTF-8; the half-built string is then dropped, so a caller gets a whole object
 * or an exception.
 */
#include "core/ClipboardPayload.h"

#include <boost/json.hpp>

#include "core/JsonText.h"
#include "core/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

void appendField(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    // The key doubles as the field name for error messages, so a bad text is reported under the
    // key it would have had.
    json_text::appendString(out, key, key);
    out.push_back(':');
    json_text::appendString(out, value, key);
}

[[noreturn]] void malformed(const std::string& what) {
    throw QuintarrowProtocolError::malformed("The clipboard item is malformed: " + what + ".");
}

}  // namespace

std::string payloadJson(const ClipboardPayload& payload) {
    std::string out = "{\"version\":" + std::to_string(payload.version);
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
        // A list that is present but empty is still written, as "files":[], and so stays distinct
        // from an absent one.
        bool first = true;
        for (const PortableClipboardEntry& entry : *payload.files) {
            if (!first) out.push_back(',');
            first = false;
            out += "{\"kind\":\"file\",\"name\":";
            json_text::appendString(out, entry.name, "file name");
            out += ",\"content\":";
            json_text::appendString(out, entry.content, "file content");
            out += ",\"size\":" + std::to_string(entry.size) + "}";
        }
        out.push_back(']');
    }
    if (payload.transfer) {
        // Kept as the compact text of a JSON object that was read before; checked again here so
        // that a hand-made value cannot break the payload.
        boost::system::error_code error;
        // The error-code overload reports bad syntax without throwing, so both failures end in the
        // same `malformed` error.
        const json::value transfer = json::parse(payload.transfer->json, error);
        if (error || !transfer.is_object()) malformed("\"transfer\" is not a JSON object");
        out += ",\"transfer\":" + json::serialize(transfer);
    }
    out.push_back('}');
    return out;
}

}  // namespace quintarrow
