// An X11 program that holds the CLIPBOARD selection the way a test needs it:
//
//   holder silent TYPE        offers TYPE and never sends it (a busy or hung program)
//   holder dies TYPE SIZE     starts sending SIZE bytes of TYPE in pieces and ends after one
//   holder serves TYPE SIZE   sends SIZE bytes of TYPE in pieces, for as long as it is asked
//
// It prints "ready" once it holds the selection, and ends when it loses it.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opened once by main before any helper below runs; they all talk through it, on one thread.
xcb_connection_t* connection;

// Looks up the number the X server gives a name, creating it if absent (the 0 passed to
// xcb_intern_atom). Each call waits for a reply, which xcb allocates and the caller frees.
xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

// Tells the requestor that its request is answered. The request's own time, selection and target
// go back unchanged so that it can match the two; `property` names where the data lies, or is
// XCB_NONE for a refusal. The flush matters because xcb only queues requests.
void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

/// Waits until the requestor deletes `property` on `window`.
void waitForDeletion(xcb_window_t window, xcb_atom_t property) {
    // Events other than the awaited one are dropped here, selection requests included, so one
    // transfer runs at a time. A null event means that the connection is gone.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        // The mask removes the bit that marks events sent by another client. The state must be
        // checked too: this program's own writes to the property raise the same event, with the
        // state for a new value.
        const bool deleted =
            (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->window == window &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == property &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->state == XCB_PROPERTY_DELETE;
        std::free(event);
        if (deleted) return;
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string type = argv[2];
    // "silent" needs no size. Any mode other than "silent" and "dies" behaves as "serves".
    const std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    // Never mapped: a selection needs a window as its owner, and requests arrive as events for
    // that window.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t targets = atom("TARGETS");
    const xcb_atom_t incr = atom("INCR");
    const xcb_atom_t offered = atom(type.c_str());
    xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
    // Without this the claim could still sit in xcb's queue when the test reads "ready" and asks
    // for the clipboard.
    xcb_flush(connection);
    std::printf("ready\n");
    std::fflush(stdout);

    const std::size_t piece = 65536;
    std::vector<std::uint8_t> bytes(piece);
    // Byte 37 is 259 mod 256 = 3. Every piece starts the pattern again, and
    // X11ClipboardReadingTest computes the same values, so the piece size and the factor must
    // change in both places.
    for (std::size_t i = 0; i < piece; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_CLEAR) return 0;
        if (kind != XCB_SELECTION_REQUEST) {
            std::free(event);
            continue;
        }
        // Copied by value, because the event is freed before the request is answered.
        const xcb_selection_request_event_t request =
            *reinterpret_cast<xcb_selection_request_event_t*>(event);
        std::free(event);
        // Answered in every mode, so even a silent holder's type shows up among the formats.
        if (request.target == targets) {
            const xcb_atom_t list[] = {targets, offered};
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                                request.property, XCB_ATOM_ATOM, 32, 2, list);
            notify(request, request.property);
            continue;
        }
        if (request.target != offered) {
            notify(request, XCB_NONE);
            continue;
        }
        // No notification at all, not even a refusal: the requestor is left to its own time limit.
        if (mode == "silent") continue;
        // In pieces: the requestor deletes each to ask for the next.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Must precede the announcement, or the deletion that starts the transfer could happen
        // before this program listens for it.
        xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &events);
        const auto announced = static_cast<std::uint32_t>(size);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                            incr, 32, 1, &announced);
        notify(request, request.property);
        // Deleting the INCR property is the requestor's sign that it is ready for the first piece.
        waitForDeletion(request.requestor, request.property);
        // 3 MiB + 123 bytes go out as 48 full pieces and one of 123. With size 0 the loop is
        // skipped and only the empty end piece follows.
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t now = std::min(piece, size - sent);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                                request.property, offered, 8, static_cast<std::uint32_t>(now),
                                bytes.data());
            xcb_flush(connection);
            sent += now;
            // The flush above has already sent this piece, so the requestor has some data but
            // never sees the end.
            if (mode == "dies") std::_Exit(0);
            waitForDeletion(request.requestor, request.property);
        }
        // An empty piece ends an INCR transfer. Its deletion is not awaited; the main loop ignores
        // that event.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                            offered, 8, 0, nullptr);
        xcb_flush(connection);
    }
    return 0;
}
