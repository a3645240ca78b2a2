#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/ClipboardAccess.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace quintarrow {

/// A connection to the Wayland compositor of WAYLAND_DISPLAY through its data-control
/// protocol: the clipboard of the first seat, read and set without a window.
///
/// Thread: one thread at a time; nothing happens between calls (the owner's thread calls
/// `wait` to serve what it set).
class DataControlConnection {
public:
    /// Why data-control cannot be used on this session, or nothing when it can.
    static std::optional<std::string> unavailableReason();

    /// Connects and learns what the clipboard holds. Throws `ClipboardUnreadable`.
    DataControlConnection();
    ~DataControlConnection();
    DataControlConnection(const DataControlConnection&) = delete;
    DataControlConnection& operator=(const DataControlConnection&) = delete;

    /// The formats of the current selection; empty when the clipboard holds nothing.
    std::vector<std::string> formats() const;

    /// See `ClipboardReader::read`; `silence` bounds each wait for the next bytes.
    std::vector<std::uint8_t> read(const std::string& format, std::size_t limit,
                                   std::chrono::milliseconds silence);

    /// See `ClipboardOwner::offer`: sets the selection, then checks that the compositor kept
    /// it and that it reads back as given.
    std::optional<std::string> offer(const ClipboardRepresentations& representations);

    /// Serves the selection set here until `wake` is readable or `timeout` passed (negative:
    /// no limit). Throws `ClipboardUnreadable` when the compositor ends the connection.
    void wait(int wake, int timeoutMilliseconds);

    // The protocol's listeners, called while events are dispatched.
    struct Offer;
    struct Source;
    void offerIntroduced(zwlr_data_control_offer_v1* offer);
    void offerFormat(zwlr_data_control_offer_v1* offer, const char* format);
    void selectionChanged(zwlr_data_control_offer_v1* offer);
    void primarySelectionChanged(zwlr_data_control_offer_v1* offer);
    void deviceFinished() { m_finished = true; }
    void sourceAsked(zwlr_data_control_source_v1* source, const char* format, int fd);
    void sourceCancelled(zwlr_data_control_source_v1* source);
    void global(wl_registry* registry, std::uint32_t name, const char* interface,
                std::uint32_t version);

private:
    /// Bytes on their way to a program that pastes.
    struct Delivery {
        int fd;
        std::shared_ptr<const std::string> bytes;
        std::size_t written = 0;
    };

    /// Waits for the display, the deliveries and `extra` (whose revents it fills) up to
    /// `timeout` milliseconds, then handles what arrived. Returns whether `extra` had events.
    bool pollOnce(std::span<pollfd> extra, int timeout);
    void roundtrip();
    void disconnect();
    [[noreturn]] void connectionLost();
    void forgetOffer(zwlr_data_control_offer_v1* offer);
    void dropCancelledSources();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwlr_data_control_manager_v1* m_manager = nullptr;
    zwlr_data_control_device_v1* m_device = nullptr;
    std::vector<std::unique_ptr<Offer>> m_offers;
    zwlr_data_control_offer_v1* m_selection = nullptr;
    /// Changes each time the selection does.
    std::uint64_t m_selectionGeneration = 0;
    std::vector<std::unique_ptr<Source>> m_sources;
    std::vector<Delivery> m_deliveries;
    bool m_finished = false;
};

}  // namespace quintarrow
