/*
 * Drives the sheet of one share as a state machine on the main executor. `viewDidLoad` sets up the
 * controls and queues the loading task, which ends in `ready` with a stored payload or in
 * `loadFailed`. Send queues a publish task, which ends in `completed` and completes the request,
 * or in `sendFailed`, from which Send starts again with the same payload. The two tasks own the
 * controller until they end, while the button actions and the progress handler hold it weakly. The
 * extension context has to be set before loading starts, because the payload is built from it.
 */
#include "share/ShareViewController.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "platform/AppIdentifiers.h"
#include "platform/MainThread.h"
#include "platform/PlatformError.h"
#include "platform/PreferenceSuite.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"
#include "settings/ShareError.h"
#include "share/ErrorDescription.h"
#include "share/PayloadAssembly.h"

namespace quintarrow {
namespace {

constexpr const char* preparingStatus = "Preparing shared item…";
constexpr const char* readyStatus = "Ready to send";
constexpr const char* sendingStatus = "Sending encrypted clipboard…";
// Serves a failed load as well as a failed send; the preview label then gives the reason.
constexpr const char* failedStatus = "Could not send";
constexpr const char* sizeLimitMessage =
    "The shared item exceeds this clipboard’s total size limit.";

// Truncates toward zero and clamps, since casting a double outside the target's range is
// undefined: 1.9 gives 1, 1e300 the maximum. The upper test is `>=` because 2^63 is already one
// too many, the lower one `<` because -2^63 still fits.
std::int64_t integerValue(double number) {
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (number >= bound) return std::numeric_limits<std::int64_t>::max();
    if (number < -bound) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(number));
}

// Starts `task` on the main thread once the caller has returned: co_spawn alone would run its
// first steps inside the caller when the caller is already on that executor.
void startTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    // The lambda is mutable because an awaitable can only be moved. `detached` drops the task's
    // result, an exception included, so a task has to show its failure on the sheet itself.
    boost::asio::post(executor, [executor, task = std::move(task)]() mutable {
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    });
}

}  // namespace

// The controller must be owned by a `shared_ptr` from the start: the tasks call
// `shared_from_this`, which throws without an owner.
std::shared_ptr<ShareViewController> ShareViewController::create(
    boost::asio::any_io_executor mainExecutor, Publisher publish,
    boost::asio::any_io_executor background) {
    requireMainThread("ShareViewController::create");
    return std::shared_ptr<ShareViewController>(new ShareViewController(
        std::move(mainExecutor), std::move(publish), std::move(background)));
}

std::shared_ptr<ShareViewController> ShareViewController::create(
    boost::asio::any_io_executor mainExecutor, Publisher publish) {
    return create(std::move(mainExecutor), std::move(publish), backgroundExecutor());
}

ShareViewController::ShareViewController(boost::asio::any_io_executor mainExecutor,
                                         Publisher publish, boost::asio::any_io_executor background)
    : m_sheet(preparingStatus, "Send with Quintarrow", "Cancel"),
      m_mainExecutor(std::move(mainExecutor)),
      m_background(std::move(background)),
      m_publish(std::move(publish)) {}

// Without a context, cancelling does nothing and a successful send completes no request.
void ShareViewController::setExtensionContext(std::shared_ptr<ExtensionContext> context) {
    requireMainThread("ShareViewController::setExtensionContext");
    m_context = std::move(context);
}

void ShareViewController::loadView() {
    requireMainThread("ShareViewController::loadView");
    m_sheet.installRootView(SheetRootView{});
}

// Loading is only queued here, so the caller gets control back with the sheet configured before
// the first loading step runs.
void ShareViewController::viewDidLoad() {
    requireMainThread("ShareViewController::viewDidLoad");
    configureView();
    startTask(m_mainExecutor, runLoadingTask(shared_from_this()));
}

void ShareViewController::configureView() {
    m_sheet.statusLabel.font = SheetFont::headline;
    m_sheet.statusLabel.maximumNumberOfLines = 2;
    m_sheet.previewLabel.textColor = SheetTextColor::secondaryLabel;
    m_sheet.previewLabel.maximumNumberOfLines = 4;
    m_sheet.previewLabel.lineBreakMode = SheetLineBreak::truncatingTail;

    // The sheet outlives no request, but a view may hold it a moment longer than the
    // controller: the actions must not keep the controller alive.
    const std::weak_ptr<ShareViewController> weak = weak_from_this();
    m_sheet.sendButton.action = [weak] {
        if (const auto self = weak.lock()) self->sendTapped();
    };
    // Assigned as strings: GCC 12 at -O3 warns wrongly (-Wrestrict) on assigning the literals.
    m_sheet.sendButton.keyEquivalent = std::string("\r");
    m_sheet.sendButton.setEnabled(false);
    m_sheet.cancelButton.action = [weak] {
        if (const auto self = weak.lock()) self->cancelTapped();
    };
    // Escape cancels, as Return sends.
    m_sheet.cancelButton.keyEquivalent = std::string("\x1b");
    m_sheet.spinner.startAnimation();
}

// Takes the pointer by value so that the coroutine's frame owns the controller across each
// suspension; `this` alone would not keep it alive.
boost::asio::awaitable<void> ShareViewController::runLoadingTask(
    std::shared_ptr<ShareViewController> self) {
    co_await self->loadSharedContent();
}

// An exception and an oversized item both end in `failure`, so they share the steps after the try
// block.
boost::asio::awaitable<void> ShareViewController::loadSharedContent() {
    std::exception_ptr failure;
    try {
        ClipboardPayload loaded = co_await makePayload();
        const std::int64_t size = QuintarrowCrypto::contentBytes(loaded);
        // Read only once the size is known, and anew for every load.
        const std::int64_t limit = configuredLimit(sizeLimitKey, defaultSizeLimit);
        // The limit is inclusive: with a limit of 100, an item of 100 bytes passes and one of 101
        // is refused. A negative limit refuses even an empty item.
        if (limit >= size) {
            m_payload = std::move(loaded);
            // A negative size would turn into a huge unsigned total for the progress display.
            m_payloadBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
            // The state changes before the labels and the button, so an observer told of their
            // change finds the state that belongs to them.
            m_state = ShareState::ready;
            m_sheet.statusLabel.setStringValue(readyStatus);
            m_sheet.previewLabel.setStringValue(preview(*m_payload));
            m_sheet.sendButton.setEnabled(true);
            m_sheet.spinner.stopAnimation();
            co_return;
        }
        failure = std::make_exception_ptr(QuintarrowProtocolError::rejected(sizeLimitMessage));
    } catch (...) {
        failure = std::current_exception();
    }
    // No payload has been stored, so Send stays disabled and `sendTapped` would return at once.
    m_state = ShareState::loadFailed;
    m_sheet.statusLabel.setStringValue(failedStatus);
    m_sheet.previewLabel.setStringValue(errorDescription(failure));
    m_sheet.spinner.stopAnimation();
}

boost::asio::awaitable<ClipboardPayload> ShareViewController::makePayload() {
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    co_return co_await quintarrow::makePayload(m_context, m_background);
}

boost::asio::awaitable<void> ShareViewController::publish(const ClipboardPayload& payload,
                                                          UploadProgressHandler onProgress) {
    // Calling an empty `std::function` would throw `bad_function_call`; this error reaches the
    // sheet through `runPublishTask` instead.
    if (!m_publish) throw ShareError::notConfigured();
    co_await m_publish(payload, std::move(onProgress));
}

void ShareViewController::showUploadProgress(UploadProgress progress) {
    // Once all is written, the spinner stands for the wait for the acknowledgement.
    if (progress.sent >= progress.total) {
        m_sheet.uploadProgress.clear();
        return;
    }
    // The message is the item encrypted, its files in base64url: a third larger. The user
    // shared the item, so the sheet shows the share written of the item's own bytes.
    const long double share =
        static_cast<long double>(progress.sent) / static_cast<long double>(progress.total);
    // The cast drops the fraction: 1000 of 3000 message bytes, for an item of 1000 bytes, shows as
    // 333 of 1000.
    m_sheet.uploadProgress.setValue(
        {static_cast<std::uint64_t>(share * static_cast<long double>(m_payloadBytes)),
         m_payloadBytes});
}

// Falls back when the suite does not open, the key is absent or the value is neither a number nor
// a boolean. A boolean counts as 1 or 0, so `true` means a limit of one byte. Negative numbers are
// returned as they are.
std::int64_t ShareViewController::configuredLimit(std::string_view key, std::int64_t fallback) {
    const std::optional<PreferenceSuite> suite = PreferenceSuite::open(AppGroupIdentifier);
    if (!suite) return fallback;
    const std::optional<boost::json::value> value = suite->object(key);
    if (!value) return fallback;
    if (value->is_bool()) return value->get_bool() ? 1 : 0;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        const std::uint64_t number = value->get_uint64();
        // A plain cast of a larger number would come out negative and refuse every item.
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value->is_double()) return integerValue(value->get_double());
    return fallback;
}

// The order decides when a payload holds several forms: empty text with a bookmark gives the URL,
// and of several files only the first is named. Text is returned whole; shortening it is left to
// whoever shows it.
std::string ShareViewController::preview(const ClipboardPayload& payload) {
    if (payload.text && !payload.text->empty()) return *payload.text;
    if (payload.bookmark) return payload.bookmark->url;
    if (payload.files) return payload.files->empty() ? "File" : payload.files->front().name;
    if (payload.png) return "PNG image";
    if (payload.html) return "Rich text";
    return "Clipboard item";
}

// Disabling both buttons before the task is queued keeps a second press from starting another
// publish. The payload stays stored, so the same call serves a retry after a failure.
void ShareViewController::sendTapped() {
    requireMainThread("ShareViewController::sendTapped");
    if (!m_payload) return;
    m_state = ShareState::sending;
    m_sheet.uploadProgress.clear();
    m_sheet.sendButton.setEnabled(false);
    m_sheet.cancelButton.setEnabled(false);
    m_sheet.spinner.startAnimation();
    m_sheet.statusLabel.setStringValue(sendingStatus);
    startTask(m_mainExecutor, runPublishTask(shared_from_this()));
}

boost::asio::awaitable<void> ShareViewController::runPublishTask(
    std::shared_ptr<ShareViewController> self) {
    // The number ties progress reports to their send, and it rises at the start and at the end. A
    // first send runs as 1 and leaves 2 behind, so its late reports no longer match; a retry then
    // runs as 3.
    const std::uint64_t run = ++self->m_publishRun;
    const std::weak_ptr<ShareViewController> weak = self;
    UploadProgressHandler onProgress = [weak, run](UploadProgress progress) {
        requireMainThread("the upload progress handler");
        const auto controller = weak.lock();
        if (controller && controller->m_publishRun == run) {
            controller->showUploadProgress(progress);
        }
    };
    std::exception_ptr failure;
    try {
        // The stored payload never changes once set, so the task reads it where it is instead
        // of copying up to 32 MiB on the main thread.
        co_await self->publish(*self->m_payload, std::move(onProgress));
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the progress is cleared, so that a late report cannot bring it back.
    ++self->m_publishRun;
    self->m_state = failure ? ShareState::sendFailed : ShareState::completed;
    self->m_sheet.uploadProgress.clear();
    if (!failure) {
        // The sheet keeps showing "Sending…" while the host closes it.
        if (self->m_context) self->m_context->completeRequest();
        co_return;
    }
    SheetModel& sheet = self->m_sheet;
    sheet.spinner.stopAnimation();
    // Both buttons were disabled for the send; now the user may retry or give up.
    sheet.cancelButton.setEnabled(true);
    sheet.sendButton.setEnabled(true);
    sheet.statusLabel.setStringValue(failedStatus);
    sheet.previewLabel.setStringValue(errorDescription(failure));
}

// Leaves the state and the sheet alone: the context's outcome handler ends the share. The state is
// not checked either, so `ShareSession::cancel` gets through during a send, while the button is
// disabled.
void ShareViewController::cancelTapped() {
    requireMainThread("ShareViewController::cancelTapped");
    if (m_context) m_context->cancelRequest(PlatformError::userCancelled());
}

}  // namespace quintarrow
