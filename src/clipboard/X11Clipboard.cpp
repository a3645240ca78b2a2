/*
 * Talks to the X server over xcb to list and fetch what the CLIPBOARD selection offers.
 * Construction connects, makes an unmapped window and looks up the atoms; both public calls then
 * go through `transfer`, which asks the holder to convert the selection, sleeps in `waitFor` until
 * it answers, and collects the bytes with `takeProperty`. All transfers share one window and one
 * property, so they must run one after another. `formats` also records how plain text is offered,
 * and `read` relies on that, so list the formats before reading text.
 */
#include "clipboard/X11Clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quintarrow {
namespace {

using Clock = std::chrono::steady_clock;

/// How long the holder of the clipboard may stay silent before a read gives up on it.
constexpr std::chrono::seconds holderSilence{5};

/// The plain text that X11 programs offer as UTF8_STRING, under its MIME type.
constexpr std::string_view utf8Text = "text/plain;charset=utf-8";

// Owns a reply that xcb allocated with malloc, hence `free` and not `delete`. Null means the
// request failed, so test it before using `->`. Do not copy one: both copies would free the same
// reply.
template <class T>
struct Freed {
    T* reply;
    ~Freed() { std::free(reply); }
    T* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

class X11Reader final : public ClipboardReader {
public:
    X11Reader() {
        m_connection = xcb_connect(nullptr, nullptr);
        if (!m_connection || xcb_connection_has_error(m_connection)) {
            // xcb hands back a connection object even when connecting failed, and it still has to
            // be released; the destructor does not run for a constructor that throws.
            if (m_connection) xcb_disconnect(m_connection);
            const char* display = std::getenv("DISPLAY");
            throw ClipboardUnreadable(std::string("the X11 display ") +
                                      (display ? display : "(none)") + " cannot be reached");
        }
        // The first screen will do: selections belong to the whole server, and the window only
        // needs some root as its parent.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        // Without this mask the server would not report new values of the property, and
        // incremental transfers would run into the timeout.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK,
                          &events);
        m_clipboard = atom("CLIPBOARD");
        m_targets = atom("TARGETS");
        m_incr = atom("INCR");
        m_utf8String = atom("UTF8_STRING");
        m_property = atom("QUINTARROW_CLIPBOARD");
    }

    ~X11Reader() override {
        xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
    }

    // A copy would destroy the same window and close the same connection a second time.
    X11Reader(const X11Reader&) = delete;
    X11Reader& operator=(const X11Reader&) = delete;

    std::vector<std::string> formats() override {
        if (owner() == XCB_NONE) return {};
        // 1 MiB holds 262144 atoms of four bytes; a longer list throws `ClipboardFormatTooLarge`.
        const std::vector<std::uint8_t> list = transfer(m_targets, "list of formats", 1 << 20);
        std::vector<std::string> names;
        const std::size_t count = list.size() / sizeof(xcb_atom_t);
        // All names are requested before the first reply is awaited, so the list costs about one
        // round trip instead of one for each format.
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        for (std::size_t i = 0; i < count; ++i) {
            xcb_atom_t target;
            std::memcpy(&target, list.data() + i * sizeof target, sizeof target);
            cookies.push_back(xcb_get_atom_name(m_connection, target));
        }
        for (const auto& cookie : cookies) {
            const Freed<xcb_get_atom_name_reply_t> name{
                xcb_get_atom_name_reply(m_connection, cookie, nullptr)};
            // An atom the server cannot name is left out; the others still count.
            if (!name) continue;
            names.emplace_back(xcb_get_atom_name_name(name.reply),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(name.reply)));
        }
        // A holder listing UTF8_STRING but not the MIME type gets the MIME type added, and the
        // flag makes `read` translate it back. If it lists both, nothing is added and the MIME
        // type is requested as it stands.
        const bool utf8 = std::find(names.begin(), names.end(), "UTF8_STRING") != names.end();
        m_utf8OnlyAsString = utf8 && std::find(names.begin(), names.end(), utf8Text) == names.end();
        if (m_utf8OnlyAsString) names.emplace_back(utf8Text);
        return names;
    }

    std::vector<std::uint8_t> read(const std::string& format, std::size_t limit) override {
        const xcb_atom_t target =
            format == utf8Text && m_utf8OnlyAsString ? m_utf8String : atom(format);
        return transfer(target, format, limit);
    }

private:
    // Waits for the server's answer. The 0 makes the server create an atom it does not know yet,
    // so a format nobody offers still gets one, and it is left to the holder to refuse it.
    xcb_atom_t atom(std::string_view name) {
        const Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
            m_connection,
            xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr)};
        if (!reply) lost();
        return reply->atom;
    }

    xcb_window_t owner() {
        const Freed<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr)};
        if (!reply) lost();
        return reply->owner;
    }

    [[noreturn]] void lost() {
        throw ClipboardUnreadable("the connection to the X11 display ended");
    }

    /// The next event for which `wanted` holds, waiting while the holder of the clipboard says
    /// something at least every `holderSilence`.
    template <class Wanted>
    xcb_generic_event_t* waitFor(Wanted wanted, const std::string& what, xcb_window_t holder) {
        // Set once for each call, so unrelated events do not prolong the wait, while each piece of
        // an incremental transfer gets a fresh five seconds.
        const auto deadline = Clock::now() + holderSilence;
        // Requests without a reply, such as the conversion or the deletion of the property, may
        // still sit in xcb's buffer; the holder would not see them while this side sleeps.
        xcb_flush(m_connection);
        for (;;) {
            // The queue is emptied before `poll`, because xcb may have taken events off the socket
            // while it read a reply, and the descriptor would not signal those again. The caller
            // frees the event it is given; the others are dropped here.
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                if (wanted(event)) return event;
                // The mask removes the bit that marks events sent by another client.
                const bool holderEnded =
                    (event->response_type & 0x7f) == XCB_DESTROY_NOTIFY &&
                    reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == holder;
                std::free(event);
                if (holderEnded) {
                    throw ClipboardUnreadable(
                        "the program that held the clipboard ended while its " + what +
                        " was read");
                }
            }
            if (xcb_connection_has_error(m_connection)) lost();
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                // A holder that ended or gave the clipboard away says nothing more.
                if (owner() != holder) {
                    throw ClipboardUnreadable(
                        "the program that held the clipboard let it go while its " + what +
                        " was read");
                }
                throw ClipboardUnreadable("the program that holds the clipboard did not send its " +
                                          what + " within " +
                                          std::to_string(holderSilence.count()) + " seconds");
            }
            // The cast rounds down, so with 0.4 ms left the timeout would be 0 and the loop would
            // spin; adding one makes it sleep 1 ms.
            pollfd ready{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&ready, 1,
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
    }

    /// The property's bytes, read in pieces and deleted once read; its type in `type`.
    std::vector<std::uint8_t> takeProperty(xcb_atom_t& type, std::size_t limit) {
        std::vector<std::uint8_t> bytes;
        std::uint32_t offset = 0;
        for (;;) {
            // 1 MiB (in 32-bit units) at a time.
            const Freed<xcb_get_property_reply_t> reply{
                xcb_get_property_reply(m_connection,
                                       xcb_get_property(m_connection, 0, m_window, m_property,
                                                        XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 18),
                                       nullptr)};
            if (!reply) lost();
            type = reply->type;
            const auto length =
                static_cast<std::size_t>(xcb_get_property_value_length(reply.reply));
            // The sum is the whole size, known from the first reply: 3 MiB arrives as 1 MiB plus 2
            // MiB `bytes_after` and is refused before anything is copied. An INCR value is exempt,
            // being an announcement and not content.
            if (bytes.size() + length + reply->bytes_after > limit && type != m_incr) {
                xcb_delete_property(m_connection, m_window, m_property);
                throw ClipboardFormatTooLarge();
            }
            const auto* value =
                static_cast<const std::uint8_t*>(xcb_get_property_value(reply.reply));
            bytes.insert(bytes.end(), value, value + length);
            // The offset counts 32-bit units: a full piece of 1048576 bytes moves it by 262144.
            // Only the last piece can be shorter, so the division loses nothing that a later
            // request needs.
            offset += static_cast<std::uint32_t>(length / 4);
            if (reply->bytes_after == 0) break;
        }
        // In an incremental transfer this deletion is also the signal for the holder to send the
        // next piece, so it must come after the last read.
        xcb_delete_property(m_connection, m_window, m_property);
        return bytes;
    }

    std::vector<std::uint8_t> transfer(xcb_atom_t target, const std::string& what,
                                       std::size_t limit) {
        const xcb_window_t holder = owner();
        if (holder == XCB_NONE)
            throw ClipboardUnreadable("the clipboard was emptied while it was read");
        // Told when the holder's window goes, as it does when the program ends.
        const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Event masks are kept for each client, so this does not change what the holder itself
        // receives.
        xcb_change_window_attributes(m_connection, holder, XCB_CW_EVENT_MASK, &structure);
        // Clears what an earlier transfer that failed may have left, so it is not taken for this
        // answer.
        xcb_delete_property(m_connection, m_window, m_property);
        xcb_convert_selection(m_connection, m_window, m_clipboard, target, m_property,
                              XCB_CURRENT_TIME);
        xcb_generic_event_t* event = waitFor(
            [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                return reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == m_window;
            },
            what, holder);
        const xcb_atom_t property =
            reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
        std::free(event);
        if (property == XCB_NONE) {
            throw ClipboardUnreadable("the program that holds the clipboard refused to send its " +
                                      what);
        }
        xcb_atom_t type = XCB_NONE;
        std::vector<std::uint8_t> bytes = takeProperty(type, limit);
        // For INCR, `takeProperty` has already deleted the announcement, which tells the holder to
        // start sending.
        if (type != m_incr) return bytes;

        // Incremental: each piece is a new value of the property, which this side deletes to
        // ask for the next; an empty piece ends it.
        bytes.clear();
        for (;;) {
            std::free(waitFor(
                [&](xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    // This side's own deletions raise the same event with another state and must
                    // not count as a piece.
                    return change->window == m_window && change->atom == m_property &&
                           change->state == XCB_PROPERTY_NEW_VALUE;
                },
                what, holder));
            // Passing only the room left applies the limit to the sum: with a limit of 10 and 8
            // bytes collected, a piece of 3 is refused.
            std::vector<std::uint8_t> piece = takeProperty(type, limit - bytes.size());
            // A property that is gone was a notice from before this piece; an empty one with a
            // type is the end.
            if (type == XCB_NONE) continue;
            if (piece.empty()) return bytes;
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE;
    xcb_atom_t m_targets = XCB_NONE;
    xcb_atom_t m_incr = XCB_NONE;
    xcb_atom_t m_utf8String = XCB_NONE;
    xcb_atom_t m_property = XCB_NONE;
    /// The holder offers plain text only as the X11 target UTF8_STRING.
    bool m_utf8OnlyAsString = false;
};

}  // namespace

// Each reader has its own connection and its own record of how text is offered. The read-back in
// QtClipboard.cpp opens a new one for each read without listing formats, so there the type is
// requested under exactly its own name.
std::unique_ptr<ClipboardReader> openX11Reader() { return std::make_unique<X11Reader>(); }

}  // namespace quintarrow
