// The payload's JSON reader. It reads the text with a SAX-style handler instead of a DOM, so that
// a file's content (tens of megabytes of base64url) goes straight from the text into the
// payload's string, once. What it accepts and each refusal's text are those of reading the
// whole text into a DOM first and then looking at its members.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <limits>
#include <vector>

#include "protocol/ClipboardPayload.h"
#include "protocol/MemoryAdvice.h"
#include "protocol/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

[[noreturn]] void malformed(const std::string& what) {
    throw QuintarrowProtocolError::malformed("The clipboard item is malformed: " + what + ".");
}

// What a member held, as far as the checks after reading care. Of keys given twice the last
// counts, as in the DOM.
enum class Held { absent, null, string, number, container, other };

struct NumberField {
    Held held = Held::absent;
    std::optional<std::int64_t> value;  // a whole number that fits
};

struct StringField {
    Held held = Held::absent;
    std::string value;
};

struct FileEntryFields {
    bool isObject = false;
    StringField kind;
    StringField name;
    StringField content;
    NumberField size;
};

// Where a value goes; `none` for values nobody looks at.
enum class Slot {
    none,
    version,
    text,
    html,
    rtf,
    png,
    bookmark,
    files,
    transfer,
    title,
    url,
    entry,
    kind,
    name,
    content,
    size
};

// An open object or array and what it is.
struct Frame {
    enum class Role { root, bookmark, files, entry, transfer, ignored };
    Role role;
    Slot keySlot = Slot::none;  // the slot of the member whose key came last
};

// Strings at most this long grow as usual; a longer one (a file's content) reserves what is
// left of the text at once, so that it never moves while it grows.
constexpr std::size_t shortString = 64 * 1024;

class PayloadHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    /// Bytes of the text not yet read, counted from the start of the piece being read; an upper
    /// bound of what any string may still grow by.
    std::size_t textLeft = 0;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        if (m_frames.empty()) {
            m_frames.push_back({Frame::Role::root});
            return true;
        }
        if (inTransfer()) {
            m_frames.push_back({Frame::Role::transfer});
            return true;
        }
        const Slot slot = valueSlot();
        Frame::Role role = Frame::Role::ignored;
        switch (slot) {
            case Slot::bookmark:
                m_bookmark = Held::container;
                m_title = {};
                m_url = {};
                role = Frame::Role::bookmark;
                break;
            case Slot::transfer:
                m_transfer = Held::container;
                m_transferStack.reset();
                role = Frame::Role::transfer;
                break;
            case Slot::entry:
                m_entries.back().isObject = true;
                role = Frame::Role::entry;
                break;
            default:
                markOther(slot);
        }
        m_frames.push_back({role});
        return true;
    }

    bool on_object_end(std::size_t size, json::error_code&) {
        const Frame::Role role = m_frames.back().role;
        m_frames.pop_back();
        if (role == Frame::Role::transfer) {
            m_transferStack.push_object(size);
            if (!inTransfer()) m_transferJson = json::serialize(m_transferStack.release());
        } else if (role == Frame::Role::entry) {
            FileEntryFields& entry = m_entries.back();
            // An entry of another kind is skipped without a look at its other members.
            if (entry.kind.held != Held::string || entry.kind.value != "file") entry = {true};
        }
        return true;
    }

    bool on_array_begin(json::error_code& ec) {
        if (m_frames.empty()) return fail(ec);  // the text is not an object
        if (inTransfer()) {
            m_frames.push_back({Frame::Role::transfer});
            return true;
        }
        const Slot slot = valueSlot();
        if (slot == Slot::files) {
            m_files = Held::container;
            m_entries.clear();
            m_frames.push_back({Frame::Role::files});
        } else {
            markOther(slot);
            m_frames.push_back({Frame::Role::ignored});
        }
        return true;
    }

    bool on_array_end(std::size_t size, json::error_code&) {
        const Frame::Role role = m_frames.back().role;
        m_frames.pop_back();
        if (role == Frame::Role::transfer) m_transferStack.push_array(size);
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (inTransfer()) {
            m_transferStack.push_chars(part);
        } else {
            appendKey(part);
        }
        return true;
    }

    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        if (inTransfer()) {
            m_transferStack.push_key(part);
            return true;
        }
        appendKey(part);
        m_frames.back().keySlot = slotOfKey();
        m_key.clear();
        m_keyTooLong = false;
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_chars(part);
            return true;
        }
        if (!m_stringStarted) {
            if (m_frames.empty()) return fail(ec);
            m_string = startString(valueSlot());
            m_stringStarted = true;
        }
        if (m_string != nullptr) append(*m_string, part, true);
        return true;
    }

    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_string(part);
            return true;
        }
        if (!m_stringStarted) {
            if (m_frames.empty()) return fail(ec);
            m_string = startString(valueSlot());
        }
        if (m_string != nullptr) {
            append(*m_string, part, false);
            // A string with many escapes may have reserved far more than it came to.
            if (m_string->capacity() - m_string->size() > std::max(m_string->size(), shortString))
                m_string->shrink_to_fit();
        }
        m_string = nullptr;
        m_stringStarted = false;
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_int64(value);
            return true;
        }
        return number(value, ec);
    }

    bool on_uint64(std::uint64_t value, json::string_view, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_uint64(value);
            return true;
        }
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return scalar(Held::other, ec);
        }
        return number(static_cast<std::int64_t>(value), ec);
    }

    bool on_double(double value, json::string_view, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_double(value);
            return true;
        }
        return scalar(Held::other, ec);
    }

    bool on_bool(bool value, json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_bool(value);
            return true;
        }
        return scalar(Held::other, ec);
    }

    bool on_null(json::error_code& ec) {
        if (inTransfer()) {
            m_transferStack.push_null();
            return true;
        }
        return scalar(Held::null, ec);
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    /// The payload, once the whole text has been read; throws for what it lacks, checking in
    /// the order of the payload's fields.
    ClipboardPayload payload() {
        ClipboardPayload payload;
        if (m_version.held != Held::number || !m_version.value) {
            malformed("it has no whole-number \"version\"");
        }
        if (*m_version.value != 1) {
            throw QuintarrowProtocolError::unsupportedVersion(*m_version.value);
        }
        payload.version = *m_version.value;
        payload.text = optionalString(m_text, "text");
        payload.html = optionalString(m_html, "html");
        payload.rtf = optionalString(m_rtf, "rtf");
        payload.png = optionalString(m_png, "png");
        if (m_bookmark == Held::other) malformed("\"bookmark\" is not an object");
        if (m_bookmark == Held::container) {
            std::string title = requiredString(m_title, "title", "the bookmark");
            std::string url = requiredString(m_url, "url", "the bookmark");
            payload.bookmark = ClipboardBookmark{std::move(title), std::move(url)};
        }
        if (m_files == Held::other) malformed("\"files\" is not a list");
        if (m_files == Held::container) {
            std::vector<PortableClipboardEntry> entries;
            for (FileEntryFields& entry : m_entries) {
                if (!entry.isObject) malformed("a file entry is not an object");
                if (entry.kind.held != Held::string) continue;  // of another kind: skipped
                if (entry.size.held != Held::number || !entry.size.value) {
                    malformed("a file entry has no whole-number \"size\"");
                }
                std::string content = requiredString(entry.content, "content", "a file entry");
                std::string name = requiredString(entry.name, "name", "a file entry");
                entries.push_back(PortableClipboardEntry::file(std::move(name), std::move(content),
                                                               *entry.size.value));
            }
            payload.files = std::move(entries);
        }
        if (m_transfer == Held::other) malformed("\"transfer\" is not an object");
        if (m_transfer == Held::container) payload.transfer = ClipboardTransfer{m_transferJson};
        return payload;
    }

private:
    static bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    bool inTransfer() const {
        return !m_frames.empty() && m_frames.back().role == Frame::Role::transfer;
    }

    void appendKey(json::string_view part) {
        // Only short keys are ever looked for.
        if (m_keyTooLong || m_key.size() + part.size() > 16) {
            m_keyTooLong = true;
            return;
        }
        m_key.append(part.data(), part.size());
    }

    Slot slotOfKey() const {
        if (m_keyTooLong) return Slot::none;
        const std::string_view key = m_key;
        switch (m_frames.back().role) {
            case Frame::Role::root:
                if (key == "version") return Slot::version;
                if (key == "text") return Slot::text;
                if (key == "html") return Slot::html;
                if (key == "rtf") return Slot::rtf;
                if (key == "png") return Slot::png;
                if (key == "bookmark") return Slot::bookmark;
                if (key == "files") return Slot::files;
                if (key == "transfer") return Slot::transfer;
                return Slot::none;
            case Frame::Role::bookmark:
                if (key == "title") return Slot::title;
                if (key == "url") return Slot::url;
                return Slot::none;
            case Frame::Role::entry:
                if (key == "kind") return Slot::kind;
                if (key == "name") return Slot::name;
                if (key == "content") return Slot::content;
                if (key == "size") return Slot::size;
                return Slot::none;
            default:
                return Slot::none;
        }
    }

    // The slot of the value that starts now: a member's (by its key) or a list element's.
    Slot valueSlot() {
        Frame& frame = m_frames.back();
        if (frame.role == Frame::Role::files) {
            m_entries.emplace_back();
            return Slot::entry;
        }
        if (frame.role == Frame::Role::ignored) return Slot::none;
        return frame.keySlot;
    }

    StringField* stringField(Slot slot) {
        switch (slot) {
            case Slot::text:
                return &m_text;
            case Slot::html:
                return &m_html;
            case Slot::rtf:
                return &m_rtf;
            case Slot::png:
                return &m_png;
            case Slot::title:
                return &m_title;
            case Slot::url:
                return &m_url;
            case Slot::kind:
                return &m_entries.back().kind;
            case Slot::name:
                return &m_entries.back().name;
            case Slot::content:
                return &m_entries.back().content;
            default:
                return nullptr;
        }
    }

    NumberField* numberField(Slot slot) {
        if (slot == Slot::version) return &m_version;
        if (slot == Slot::size) return &m_entries.back().size;
        return nullptr;
    }

    // Marks the slot as holding something of the wrong shape (or null, for `held`).
    void mark(Slot slot, Held held) {
        if (StringField* text = stringField(slot)) {
            *text = {held, {}};
        } else if (NumberField* number = numberField(slot)) {
            *number = {held, std::nullopt};
        } else if (slot == Slot::bookmark) {
            m_bookmark = held;
        } else if (slot == Slot::files) {
            m_files = held;
            m_entries.clear();
        } else if (slot == Slot::transfer) {
            m_transfer = held;
        }
        // A list element that is not an object stays marked as such.
    }

    void markOther(Slot slot) { mark(slot, Held::other); }

    bool scalar(Held held, json::error_code& ec) {
        if (m_frames.empty()) return fail(ec);
        mark(valueSlot(), held);
        return true;
    }

    bool number(std::int64_t value, json::error_code& ec) {
        if (m_frames.empty()) return fail(ec);
        const Slot slot = valueSlot();
        if (NumberField* field = numberField(slot)) {
            *field = {Held::number, value};
        } else {
            markOther(slot);
        }
        return true;
    }

    std::string* startString(Slot slot) {
        StringField* field = stringField(slot);
        if (field == nullptr) {
            markOther(slot);
            return nullptr;
        }
        *field = {Held::string, {}};
        return &field->value;
    }

    // `more`: further parts of the string may follow.
    void append(std::string& target, json::string_view part, bool more) {
        const std::size_t needed = target.size() + part.size();
        if (needed > target.capacity() && needed > shortString) {
            // Untouched capacity costs no memory, while moving a growing string would hold it
            // twice: a long string reserves all it may still become.
            target.reserve(more ? std::max(needed, target.size() + textLeft) : needed);
        }
        target.append(part.data(), part.size());
    }

    static std::optional<std::string> optionalString(StringField& field, std::string_view key) {
        if (field.held == Held::absent || field.held == Held::null) return std::nullopt;
        if (field.held != Held::string) malformed("\"" + std::string(key) + "\" is not a text");
        return std::move(field.value);
    }

    static std::string requiredString(StringField& field, std::string_view key,
                                      const std::string& where) {
        if (field.held != Held::string) {
            malformed(where + " has no text \"" + std::string(key) + "\"");
        }
        return std::move(field.value);
    }

    std::vector<Frame> m_frames;
    std::string m_key;
    bool m_keyTooLong = false;
    std::string* m_string = nullptr;
    bool m_stringStarted = false;

    NumberField m_version;
    StringField m_text;
    StringField m_html;
    StringField m_rtf;
    StringField m_png;
    Held m_bookmark = Held::absent;
    StringField m_title;
    StringField m_url;
    Held m_files = Held::absent;
    std::vector<FileEntryFields> m_entries;
    Held m_transfer = Held::absent;
    json::value_stack m_transferStack;
    std::string m_transferJson;
};

ClipboardPayload readPayload(std::span<const std::uint8_t> text, std::size_t pieceSize,
                             std::span<std::uint8_t> release) {
    json::basic_parser<PayloadHandler> parser{json::parse_options{}};
    const auto* data = reinterpret_cast<const char*>(text.data());
    std::size_t offset = 0;
    std::size_t released = 0;
    do {
        const std::size_t piece = std::min(pieceSize, text.size() - offset);
        const bool more = offset + piece < text.size();
        parser.handler().textLeft = text.size() - offset;
        json::error_code error;
        const std::size_t read = parser.write_some(more, data + offset, piece, error);
        if (error || read != piece) malformed("it is not a JSON object");
        offset += piece;
        if (!release.empty() && offset - released >= pieceSize) {
            releasePages(release.subspan(released, offset - released));
            released = offset;
        }
    } while (offset < text.size());
    if (!parser.done()) malformed("it is not a JSON object");
    return parser.handler().payload();
}

// Pieces of a text read with its pages handed back: large enough that each is a cheap call,
// small enough to be a small part of the memory.
constexpr std::size_t releasedPieceSize = 1024 * 1024;

}  // namespace

ClipboardPayload parsePayloadJson(std::string_view text) {
    return readPayload({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                       std::max<std::size_t>(text.size(), 1), {});
}

ClipboardPayload parsePayloadJsonReleasing(std::span<std::uint8_t> text) {
    return readPayload(text, releasedPieceSize, text);
}

namespace detail {

ClipboardPayload parsePayloadJsonInPieces(std::string_view text, std::size_t pieceSize) {
    return readPayload({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                       std::max<std::size_t>(pieceSize, 1), {});
}

}  // namespace detail
}  // namespace quintarrow
