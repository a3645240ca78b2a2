#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/UploadProgress.h"
#include "platform/ExtensionContext.h"
#include "protocol/ClipboardPayload.h"
#include "share/ShareState.h"
#include "share/SheetModel.h"

namespace quintarrow {

/// Owns one share request from the host's first call to its completion or cancellation: loads
/// the shared item into one payload, checks it against the configured size limit, shows a
/// status and a preview in its sheet, publishes on Send and completes the request, or cancels
/// it on Cancel. It is the only place where the user sees errors: every failure below it
/// arrives as a thrown error whose text goes into the preview line under "Could not send".
///
/// Threads: every entry point runs on the main thread and aborts the program when called
/// elsewhere; the loading and publish tasks run on the main-thread executor and suspend only
/// while they wait. Lifetime: owned through `std::shared_ptr` (each task holds one); lives as
/// long as the host's request.
class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
public:
    /// Hands the payload to the relay; returns once the relay has acknowledged it and throws
    /// otherwise. Started on the main thread and resumed there. The payload is the stored one,
    /// alive and unchanged until the task ends. The handler, to be called on the main thread
    /// while the envelope is written and once with `sent == total`, shows the upload's
    /// progress in the sheet.
    using Publisher =
        std::function<boost::asio::awaitable<void>(const ClipboardPayload&, UploadProgressHandler)>;

    static constexpr std::string_view sizeLimitKey = "maxClipboardBytes";
    static constexpr std::int64_t defaultSizeLimit = 26'214'400;

    /// Creates the controller and its sheet with the first texts; no payload yet. Tasks run on
    /// `mainExecutor`, file reads on `background`. Main thread only.
    static std::shared_ptr<ShareViewController> create(boost::asio::any_io_executor mainExecutor,
                                                       Publisher publish,
                                                       boost::asio::any_io_executor background);
    /// As above, reading files on the shared background executor.
    static std::shared_ptr<ShareViewController> create(boost::asio::any_io_executor mainExecutor,
                                                       Publisher publish);

    ShareViewController(const ShareViewController&) = delete;
    ShareViewController& operator=(const ShareViewController&) = delete;

    /// The host's request; absent until the host sets it, and then Send's success and Cancel
    /// have no effect.
    const std::shared_ptr<ExtensionContext>& extensionContext() const { return m_context; }
    void setExtensionContext(std::shared_ptr<ExtensionContext> context);

    /// Installs the sheet's root view. Main thread only.
    void loadView();
    /// Applies the sheet's settings and starts the one loading task, whose first step runs
    /// after this returns. Main thread only; call once.
    void viewDidLoad();
    /// Send's action: publishes the stored payload on a new task; does nothing without one.
    /// While the envelope is written, the sheet's upload progress follows it; it is absent
    /// before, once all is written, after a failure and when Send starts again. Main thread
    /// only.
    void sendTapped();
    /// Cancel's action: cancels the request with the user-cancelled error. Main thread only.
    void cancelTapped();

    /// Where the share stands; it changes together with the sheet, before the sheet's
    /// observers are told. Main thread only.
    ShareState state() const { return m_state; }
    /// The sheet that views draw and whose buttons call the actions above. Main thread only.
    SheetModel& sheet() { return m_sheet; }
    const SheetModel& sheet() const { return m_sheet; }
    /// The payload once it has passed the size check; never cleared. Main thread only.
    const std::optional<ClipboardPayload>& payload() const { return m_payload; }

    /// The integer stored under `key` in the application group's preference suite, read anew:
    /// a number loses its fraction (saturating at the 64-bit bounds), a Boolean counts as 1 or
    /// 0, and anything else, an absent key or a suite that cannot be opened gives `fallback`.
    /// No bound is applied. Any thread.
    static std::int64_t configuredLimit(std::string_view key, std::int64_t fallback);

    /// The one-line preview of a payload: its non-empty text, else its bookmark's address,
    /// else its first file's name ("File" for an empty list), else "PNG image", "Rich text" or
    /// "Clipboard item". Any thread.
    static std::string preview(const ClipboardPayload& payload);

private:
    ShareViewController(boost::asio::any_io_executor mainExecutor, Publisher publish,
                        boost::asio::any_io_executor background);

    void configureView();
    boost::asio::awaitable<void> loadSharedContent();
    boost::asio::awaitable<ClipboardPayload> makePayload();
    boost::asio::awaitable<void> publish(const ClipboardPayload& payload,
                                         UploadProgressHandler onProgress);
    void showUploadProgress(UploadProgress progress);

    static boost::asio::awaitable<void> runLoadingTask(std::shared_ptr<ShareViewController> self);
    static boost::asio::awaitable<void> runPublishTask(std::shared_ptr<ShareViewController> self);

    SheetModel m_sheet;
    ShareState m_state = ShareState::preparing;
    std::optional<ClipboardPayload> m_payload;
    /// The stored payload's content bytes, as measured against the size limit: what the sheet
    /// counts the upload's progress in.
    std::uint64_t m_payloadBytes = 0;
    std::shared_ptr<ExtensionContext> m_context;
    boost::asio::any_io_executor m_mainExecutor;
    boost::asio::any_io_executor m_background;
    Publisher m_publish;
    /// Changes when a publish task starts and when it ends, so that a progress report that
    /// arrives after its task has ended is told apart and dropped.
    std::uint64_t m_publishRun = 0;
};

}  // namespace quintarrow
