/*
 * Speaks the compositor's data-control protocol over one connection, both to read the clipboard
 * and to serve what was put on it. The constructor binds the manager and a seat and attaches a
 * device; from then on listener callbacks keep the offers, the current selection and the sources
 * up to date. Those callbacks run while events are dispatched, in roundtrip() or pollOnce().
 * pollOnce() also feeds pending deliveries, so other programs can go on pasting while read() or
 * wait() is busy. A lost connection surfaces as ClipboardUnreadable.
 */
#include "clipboard/DataControlConnection.h"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quintarrow {

// Something the compositor announced, with the formats collected so far; they arrive one event at
// a time after the offer itself.
struct DataControlConnection::Offer {
    zwlr_data_control_offer_v1* proxy;
    std::vector<std::string> formats;
};

// An item this program put on the clipboard. The bytes are shared with the deliveries, so a paste
// under way can finish after its source is gone.
struct DataControlConnection::Source {
    zwlr_data_control_source_v1* proxy;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> representations;
    bool cancelled = false;
};

namespace {

using Connection = DataControlConnection;

// Turns the pointer registered with each listener, which is the connection itself, back into an
// object; the C callbacks have no other way to reach it.
Connection& self(void* data) { return *static_cast<Connection*>(data); }

const wl_registry_listener registryListener = {
    .global = [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                 std::uint32_t version) { self(data).global(registry, name, interface, version); },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

const zwlr_data_control_offer_v1_listener offerListener = {
    .offer = [](void* data, zwlr_data_control_offer_v1* offer,
                const char* format) { self(data).offerFormat(offer, format); },
};

const zwlr_data_control_device_v1_listener deviceListener = {
    .data_offer = [](void* data, zwlr_data_control_device_v1*,
                     zwlr_data_control_offer_v1* offer) { self(data).offerIntroduced(offer); },
    .selection = [](void* data, zwlr_data_control_device_v1*,
                    zwlr_data_control_offer_v1* offer) { self(data).selectionChanged(offer); },
    .finished = [](void* data, zwlr_data_control_device_v1*) { self(data).deviceFinished(); },
    .primary_selection =
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            self(data).primarySelectionChanged(offer);
        },
};

const zwlr_data_control_source_v1_listener sourceListener = {
    .send = [](void* data, zwlr_data_control_source_v1* source, const char* format,
               std::int32_t fd) { self(data).sourceAsked(source, format, fd); },
    .cancelled = [](void* data,
                    zwlr_data_control_source_v1* source) { self(data).sourceCancelled(source); },
};

/// The globals a probe looks for.
struct Globals {
    bool seat = false;
    bool dataControl = false;
};

// The highest version asked for; a newer one could bring events for which the listeners above have
// no handler.
constexpr std::uint32_t dataControlVersion = 2;

// Used in error messages; wayland-0 is the name the Wayland library itself takes when the variable
// is not set.
std::string displayName() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name ? name : "wayland-0";
}

// Turns a duration into a timeout for poll(), where a negative number would mean waiting forever:
// -3 ms becomes 0, and 90 s becomes 60000.
int milliseconds(std::chrono::steady_clock::duration duration) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, 60'000));
}

}  // namespace

// Looks at the globals over a short-lived connection of its own and binds none of them, so it
// needs no DataControlConnection object.
std::optional<std::string> DataControlConnection::unavailableReason() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        return "the Wayland compositor (" + displayName() +
               ") cannot be reached: " + std::strerror(errno);
    }
    Globals globals;
    static const wl_registry_listener probe = {
        .global =
            [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
                auto& found = *static_cast<Globals*>(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0) found.seat = true;
                if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
                    found.dataControl = true;
                }
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &probe, &globals);
    // The compositor lists its globals before it answers the roundtrip, so both flags are settled
    // when this returns.
    const int synced = wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // Looked at only after the cleanup, so that the registry and the display are released on each
    // outcome.
    if (synced < 0) return "the Wayland compositor ended the connection";
    if (!globals.dataControl) return "the Wayland compositor offers no data-control";
    if (!globals.seat) return "the Wayland compositor has no seat";
    return std::nullopt;
}

DataControlConnection::DataControlConnection() {
    m_display = wl_display_connect(nullptr);
    if (!m_display) {
        throw ClipboardUnreadable("the Wayland compositor (" + displayName() +
                                  ") cannot be reached: " + std::strerror(errno));
    }
    // An exception from a constructor skips the destructor, so whatever was set up by then has to
    // be released in the handler.
    try {
        m_registry = wl_display_get_registry(m_display);
        wl_registry_add_listener(m_registry, &registryListener, this);
        roundtrip();
        // The device is made from both the manager and the seat, so either one missing ends the
        // set-up here.
        if (!m_manager) throw ClipboardUnreadable("the Wayland compositor offers no data-control");
        if (!m_seat) throw ClipboardUnreadable("the Wayland compositor has no seat");
        m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, m_seat);
        zwlr_data_control_device_v1_add_listener(m_device, &deviceListener, this);
        // The compositor announces the current selection right away, with its formats; some
        // send nothing for an empty clipboard.
        roundtrip();
        roundtrip();
    } catch (...) {
        disconnect();
        throw;
    }
}

DataControlConnection::~DataControlConnection() { disconnect(); }

// Releases everything in dependency order: objects made through the manager or the device first,
// the display last, since the proxies live on it. Pasting programs still being served see their
// pipe end early. It copes with a connection only half set up, and the pointers are cleared at the
// end so that a second call finds nothing to release.
void DataControlConnection::disconnect() {
    for (const Delivery& delivery : m_deliveries) ::close(delivery.fd);
    m_deliveries.clear();
    for (const auto& source : m_sources) zwlr_data_control_source_v1_destroy(source->proxy);
    m_sources.clear();
    for (const auto& offer : m_offers) zwlr_data_control_offer_v1_destroy(offer->proxy);
    m_offers.clear();
    if (m_device) zwlr_data_control_device_v1_destroy(m_device);
    if (m_manager) zwlr_data_control_manager_v1_destroy(m_manager);
    if (m_seat) wl_seat_destroy(m_seat);
    if (m_registry) wl_registry_destroy(m_registry);
    if (m_display) {
        // Sends the destroy requests still in the buffer before the socket closes.
        wl_display_flush(m_display);
        wl_display_disconnect(m_display);
    }
    m_device = nullptr;
    m_manager = nullptr;
    m_seat = nullptr;
    m_registry = nullptr;
    m_display = nullptr;
}

// Called once for each global the compositor has. The first seat is kept and further ones are
// ignored. A client may not bind a higher version than the one announced, hence the minimum: an
// announced 1 binds 1, an announced 3 binds 2.
void DataControlConnection::global(wl_registry* registry, std::uint32_t name, const char* interface,
                                   std::uint32_t version) {
    if (!m_seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
        m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (!m_manager &&
               std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        m_manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface,
                             std::min(version, dataControlVersion)));
    }
}

// The listener has to be attached during this very event, because the events naming the formats
// follow right behind it.
void DataControlConnection::offerIntroduced(zwlr_data_control_offer_v1* offer) {
    m_offers.push_back(std::make_unique<Offer>(Offer{offer, {}}));
    zwlr_data_control_offer_v1_add_listener(offer, &offerListener, this);
}

void DataControlConnection::offerFormat(zwlr_data_control_offer_v1* offer, const char* format) {
    for (const auto& known : m_offers) {
        if (known->proxy == offer) known->formats.emplace_back(format);
    }
}

// Null, which stands for an empty selection, and offers not in the list are ignored, so callers
// need not check first.
void DataControlConnection::forgetOffer(zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    const auto found = std::find_if(m_offers.begin(), m_offers.end(),
                                    [offer](const auto& known) { return known->proxy == offer; });
    if (found == m_offers.end()) return;
    zwlr_data_control_offer_v1_destroy(offer);
    m_offers.erase(found);
}

// Takes over the new offer, or null for an empty clipboard, and destroys the one it replaces
// unless both are the same. The counter rises with each announcement; read() compares it to notice
// that the clipboard changed hands under it.
void DataControlConnection::selectionChanged(zwlr_data_control_offer_v1* offer) {
    if (m_selection != offer) forgetOffer(m_selection);
    m_selection = offer;
    ++m_selectionGeneration;
}

// An offer that is also the clipboard's selection has to stay, as m_selection still points to it.
void DataControlConnection::primarySelectionChanged(zwlr_data_control_offer_v1* offer) {
    // Only the clipboard is used; the primary selection's offers are let go at once.
    if (offer != m_selection) forgetOffer(offer);
}

// Another program wants to paste. The descriptor belongs to this connection from here on: it
// either goes into a delivery, which pollOnce() closes when done, or is closed at the end because
// the source or the format is unknown. Nothing is written yet, so a slow reader cannot hold up
// event handling.
void DataControlConnection::sourceAsked(zwlr_data_control_source_v1* source, const char* format,
                                        int fd) {
    for (const auto& known : m_sources) {
        if (known->proxy != source) continue;
        for (const auto& [type, bytes] : known->representations) {
            if (type != format) continue;
            // Written as the reader takes it, beside everything else this connection does.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            m_deliveries.push_back({fd, bytes});
            return;
        }
    }
    ::close(fd);
}

// Only marks the source. offer() reads the mark after its roundtrip to learn whether the item was
// displaced, and dropCancelledSources() frees it later.
void DataControlConnection::sourceCancelled(zwlr_data_control_source_v1* source) {
    for (const auto& known : m_sources) {
        if (known->proxy == source) known->cancelled = true;
    }
}

void DataControlConnection::dropCancelledSources() {
    std::erase_if(m_sources, [](const auto& source) {
        if (source->cancelled) zwlr_data_control_source_v1_destroy(source->proxy);
        return source->cancelled;
    });
}

// Does not return: it always throws, which is why callers have no handling after it. The system's
// error text is added only when the display recorded an error.
void DataControlConnection::connectionLost() {
    const int error = wl_display_get_error(m_display);
    throw ClipboardUnreadable("the Wayland compositor ended the connection" +
                              (error ? ": " + std::string(std::strerror(error)) : std::string()));
}

void DataControlConnection::roundtrip() {
    if (wl_display_roundtrip(m_display) < 0) connectionLost();
}

// Does one round of work: waits up to `timeout` milliseconds (-1 for no limit) for Wayland events,
// room in a delivery's pipe or activity on the caller's descriptors, then handles what came. The
// result tells only about the caller's descriptors, so false can mean a timeout just as well as a
// round spent on other things.
bool DataControlConnection::pollOnce(std::span<pollfd> extra, int timeout) {
    // Preparing to read fails as long as events are queued; they are dispatched first, or poll()
    // could sleep while work is waiting.
    while (wl_display_prepare_read(m_display) != 0) {
        if (wl_display_dispatch_pending(m_display) < 0) connectionLost();
    }
    // EAGAIN means that the socket is full for now; the rest stays buffered for a later flush.
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
        // Each successful prepare has to be matched by either a read or a cancel, on the error
        // path too.
        wl_display_cancel_read(m_display);
        connectionLost();
    }
    std::vector<pollfd> fds;
    // The order matters below: the display at index 0, then the deliveries, then the caller's
    // descriptors.
    fds.push_back({wl_display_get_fd(m_display), POLLIN, 0});
    for (const Delivery& delivery : m_deliveries) fds.push_back({delivery.fd, POLLOUT, 0});
    fds.insert(fds.end(), extra.begin(), extra.end());
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && fds[0].revents != 0) {
        if (wl_display_read_events(m_display) < 0) connectionLost();
    } else {
        wl_display_cancel_read(m_display);
    }
    // Runs the callbacks, which may append to m_deliveries; from here on that list can be longer
    // than what was polled.
    if (wl_display_dispatch_pending(m_display) < 0) connectionLost();

    // A reader that went away or reads no more is let go; the others get what fits. Those
    // that arrived while dispatching come after the polled ones and wait for the next round.
    const std::size_t polled = fds.size() - 1 - extra.size();
    std::vector<Delivery> kept;
    for (std::size_t i = 0; i < m_deliveries.size(); ++i) {
        Delivery& delivery = m_deliveries[i];
        // With one extra descriptor and four entries in fds, polled is 2: deliveries 0 and 1 take
        // their results from fds[1] and fds[2], and a delivery added just now gets 0 and is kept
        // untouched.
        const short events = i < polled ? fds[i + 1].revents : 0;
        bool done = false;
        if (events & POLLOUT) {
            const std::string& bytes = *delivery.bytes;
            // The pipe may take only part: if 65536 of 200000 bytes fit, the delivery stays and
            // goes on from that offset next time.
            const ssize_t written = ::write(delivery.fd, bytes.data() + delivery.written,
                                            bytes.size() - delivery.written);
            if (written > 0) delivery.written += static_cast<std::size_t>(written);
            // An empty representation is done after its first write, as 0 of 0 bytes are written;
            // closing the pipe then tells the reader that the data is complete.
            done = delivery.written == bytes.size() ||
                   (written < 0 && errno != EAGAIN && errno != EINTR);
        } else if (events != 0) {
            // An error or hang-up without room to write: the reading end is gone.
            done = true;
        }
        if (done) {
            ::close(delivery.fd);
        } else {
            kept.push_back(delivery);
        }
    }
    m_deliveries = std::move(kept);
    bool extraReady = false;
    for (std::size_t i = 0; i < extra.size(); ++i) {
        // The caller's entries are the tail of fds: with four entries and one extra, its result is
        // at index 3.
        extra[i].revents = fds[fds.size() - extra.size() + i].revents;
        extraReady = extraReady || extra[i].revents != 0;
    }
    // Done outside the callbacks, when nothing is walking through the list of sources.
    dropCancelledSources();
    return extraReady;
}

// With an empty clipboard m_selection is null, which matches no offer, and the list comes back
// empty.
std::vector<std::string> DataControlConnection::formats() const {
    for (const auto& offer : m_offers) {
        if (offer->proxy == m_selection) return offer->formats;
    }
    return {};
}

// Asks the holder to write the format into a pipe and collects it until the end of data. The time
// limit is on silence, not on the whole transfer: each chunk that arrives starts it afresh, so a
// large but steady transfer may take longer than `silence`. As the waiting goes through
// pollOnce(), this also works when the holder is this same connection.
std::vector<std::uint8_t> DataControlConnection::read(const std::string& format, std::size_t limit,
                                                      std::chrono::milliseconds silence) {
    if (!m_selection) throw ClipboardUnreadable("the clipboard was emptied while it was read");
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        throw ClipboardUnreadable(std::string("no pipe for the clipboard: ") +
                                  std::strerror(errno));
    }
    // The request carries a copy of the writing end; ours must go for the end of data to show.
    zwlr_data_control_offer_v1_receive(m_selection, format.c_str(), pipe[1]);
    ::close(pipe[1]);
    // Closes the reading end however the method is left, including by the exceptions in the loop.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } reading{pipe[0]};
    ::fcntl(reading.fd, F_SETFL, ::fcntl(reading.fd, F_GETFL) | O_NONBLOCK);
    // Noted before any further event is dispatched, so a change of selection from here on shows in
    // the comparison at the end.
    const std::uint64_t generation = m_selectionGeneration;

    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> chunk{};
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        const auto left = silence - (std::chrono::steady_clock::now() - lastProgress);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            throw ClipboardUnreadable(
                "the program that holds the clipboard did not send its " + format + " within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()) +
                " seconds");
        }
        pollfd wanted{reading.fd, POLLIN, 0};
        // False also after a round that served only other work; the loop then works out the time
        // left and tries again.
        if (!pollOnce({&wanted, 1}, milliseconds(left))) continue;
        const ssize_t got = ::read(reading.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw ClipboardUnreadable(std::string("the clipboard could not be read: ") +
                                      std::strerror(errno));
        }
        // End of data: no writing end of the pipe is open any more.
        if (got == 0) break;
        // Tested before appending, so no more than `limit` bytes are ever kept: with a limit of 10
        // and 8 bytes held, 2 more are accepted and 3 more throw.
        if (bytes.size() + static_cast<std::size_t>(got) > limit) throw ClipboardFormatTooLarge();
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
        lastProgress = std::chrono::steady_clock::now();
    }
    // A holder that ends in the middle closes the pipe as one that is done would; the
    // compositor then takes the selection away, which it has said by the end of a roundtrip.
    roundtrip();
    if (m_selectionGeneration != generation) {
        throw ClipboardUnreadable(
            "the clipboard changed while it was read (the program that held it may have ended)");
    }
    return bytes;
}

// Puts the item on the clipboard and returns nothing on success, else the reason. It first waits
// for the compositor to process the request, then checks the result by reading it back. A lost
// connection is not returned as a reason but thrown.
std::optional<std::string> DataControlConnection::offer(
    const ClipboardRepresentations& representations) {
    if (representations.empty()) return std::nullopt;
    if (m_finished) return "the Wayland compositor stopped serving this program's clipboard";
    auto source = std::make_unique<Source>();
    source->proxy = zwlr_data_control_manager_v1_create_data_source(m_manager);
    zwlr_data_control_source_v1_add_listener(source->proxy, &sourceListener, this);
    for (const auto& [type, bytes] : representations) {
        zwlr_data_control_source_v1_offer(source->proxy, type.c_str());
        // The bytes are copied, so the caller's list is not needed after this call, however long
        // the item is served.
        source->representations.emplace_back(type, std::make_shared<const std::string>(bytes));
    }
    // The types have to be declared before this request, since a source's list is fixed once it is
    // the selection.
    zwlr_data_control_device_v1_set_selection(m_device, source->proxy);
    // Kept because the unique_ptr is moved away on the next line, and the entry has to be found
    // again after the roundtrip.
    zwlr_data_control_source_v1* const proxy = source->proxy;
    m_sources.push_back(std::move(source));
    // Brings in a cancellation the compositor may have sent in answer; the source is marked but
    // still in the list when it is looked up.
    roundtrip();
    const bool kept = std::any_of(m_sources.begin(), m_sources.end(), [proxy](const auto& s) {
        return s->proxy == proxy && !s->cancelled;
    });
    dropCancelledSources();
    if (!kept) return "the Wayland compositor took the clipboard back at once";

    // Read back through the compositor, served by this very connection.
    return readBackMismatch(representations, [this](const std::string& type, std::size_t limit) {
        // read() both fills and empties the pipe through pollOnce(), so one thread can play both
        // sides even for an item larger than the pipe holds.
        return read(type, limit, std::chrono::seconds(5));
    });
}

// Runs a single round and may return without `wake` being readable. It does not say which it was
// and takes nothing out of the descriptor, so the caller has to drain it and check its own state.
void DataControlConnection::wait(int wake, int timeoutMilliseconds) {
    pollfd wanted{wake, POLLIN, 0};
    pollOnce({&wanted, 1}, timeoutMilliseconds);
}

}  // namespace quintarrow
