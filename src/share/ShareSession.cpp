#include "share/ShareSession.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <string_view>
#include <utility>

#include "platform/TerminalText.h"
#include "share/PreviewLayout.h"
#include "share/Publisher.h"
#include "share/ShareViewController.h"

namespace quintarrow {
namespace {

/// The characters of one preview line in a JSON line, where no sheet gives a width: a terminal's.
constexpr std::size_t jsonPreviewLineLength = 80;

/// The share's state as `--json` names it; nothing for the end of a share, which the host
/// reports itself.
std::optional<std::string_view> jsonStateName(ShareState state) {
    switch (state) {
        case ShareState::preparing:
            return "preparing";
        case ShareState::ready:
            return "ready";
        case ShareState::sending:
            return "sending";
        case ShareState::loadFailed:
        case ShareState::sendFailed:
            return "failed";
        case ShareState::completed:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

ShareSession::ShareSession(boost::asio::any_io_executor mainExecutor, ShareSessionOptions options,
                           std::ostream& out, std::ostream& err, std::function<void(int)> finish)
    : m_executor(std::move(mainExecutor)),
      m_options(options),
      m_out(out),
      m_err(err),
      m_finish(std::move(finish)) {}

void ShareSession::create(std::shared_ptr<ExtensionContext> request) {
    auto publisher = std::make_shared<Publisher>(Publisher::forRelay(m_executor));
    const std::weak_ptr<ShareSession> weak = weak_from_this();
    m_controller = ShareViewController::create(
        m_executor,
        [publisher, weak](const ClipboardPayload& payload, UploadProgressHandler showProgress) {
            const auto self = weak.lock();
            const std::uint64_t send = self ? ++self->m_sends : 0;
            // The sheet shows the progress; the JSON lines follow it too.
            return publisher->publish(payload, [weak, send, showProgress = std::move(showProgress)](
                                                   UploadProgress progress) {
                if (showProgress) showProgress(progress);
                const auto session = weak.lock();
                // Only the latest send's: a report that comes late is not news.
                if (session && session->m_sends == send) session->uploadProgressed(progress);
            });
        });
    request->setOutcomeHandler([weak](const ExtensionContext::Outcome& outcome) {
        const auto self = weak.lock();
        if (!self) return;
        const bool completed = outcome.kind == ExtensionContext::Outcome::Kind::completed;
        self->emit(
            self->jsonLine(boost::json::object{{"state", completed ? "completed" : "cancelled"}}));
        self->end(completed ? ShareExit::sent : ShareExit::cancelled);
    });
    m_controller->setExtensionContext(std::move(request));
    m_controller->loadView();
    m_controller->sheet().addObserver([weak] {
        if (const auto self = weak.lock()) self->sheetChanged();
    });
}

void ShareSession::start() {
    m_controller->viewDidLoad();
    sheetChanged();
}

void ShareSession::cancel() {
    if (m_ended || !m_controller) return;
    m_controller->cancelTapped();
}

void ShareSession::sheetChanged() {
    // The controller changes several controls in a row; look once it has finished.
    if (m_evaluationQueued) return;
    m_evaluationQueued = true;
    boost::asio::post(m_executor, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->m_evaluationQueued = false;
            self->evaluate();
        }
    });
}

void ShareSession::evaluate() {
    if (m_ended) return;
    const ShareState shareState = m_controller->state();
    const auto state = jsonStateName(shareState);
    if (!state) return;
    const SheetModel& sheet = m_controller->sheet();
    const std::string& status = sheet.statusLabel.stringValue();
    const std::string& preview = sheet.previewLabel.stringValue();
    const bool failed =
        shareState == ShareState::loadFailed || shareState == ShareState::sendFailed;
    if (m_options.json) {
        // Only when asked.
        boost::json::object line{{"state", *state}, {"status", status}};
        if (failed) {
            line["error"] = preview;
        } else if (shareState == ShareState::ready || shareState == ShareState::sending) {
            // What the sheet shows of the item, never all of a long text: writing megabytes
            // here would hold up the main thread.
            line["preview"] = previewExcerpt(preview, sheet.previewLabel.maximumNumberOfLines,
                                             jsonPreviewLineLength);
        }
        emit(jsonLine(std::move(line)));
        m_sendingShown = shareState == ShareState::sending;
        if (!m_sendingShown) {
            m_lastProgressLine.reset();
            m_lastProgress.reset();
        }
    }

    if (!m_options.send) return;
    if (shareState == ShareState::ready && !m_sendPressed && sheet.sendButton.isEnabled()) {
        m_sendPressed = true;
        m_controller->sendTapped();
        // The sheet now says "Sending…"; a send that fails at once would otherwise hide it.
        evaluate();
    } else if (failed) {
        m_err << "quintarrow-share: " << neutralisedForTerminal(preview) << std::endl;
        end(ShareExit::failed);
    }
}

void ShareSession::uploadProgressed(UploadProgress progress) {
    if (!m_options.json || m_ended) return;
    if (progress == m_lastProgress) return;
    const auto now = std::chrono::steady_clock::now();
    const bool allWritten = progress.sent >= progress.total;
    if (!allWritten && m_lastProgressLine && now - *m_lastProgressLine < minimumProgressInterval) {
        return;
    }
    // Only after the plain "sending" line, and while the sheet still says so.
    if (!m_sendingShown || m_controller->state() != ShareState::sending) return;
    m_lastProgressLine = now;
    m_lastProgress = progress;
    // Without the preview, which may be the whole of a long text and does not change.
    const boost::json::object line{{"state", "sending"},
                                   {"status", m_controller->sheet().statusLabel.stringValue()},
                                   {"sent", progress.sent},
                                   {"total", progress.total}};
    write(jsonLine(line));
}

std::string ShareSession::jsonLine(boost::json::object line) const {
    if (m_options.item) line["item"] = *m_options.item;
    return boost::json::serialize(line);
}

void ShareSession::emit(const std::string& line) {
    // The same state again (a progress report's change of the sheet) is not a new line.
    if (!m_options.json || line == m_lastLine) return;
    m_lastLine = line;
    write(line);
}

void ShareSession::write(const std::string& line) { m_out << jsonForTerminal(line) << std::endl; }

void ShareSession::end(int status) {
    if (m_ended) return;
    m_ended = true;
    if (m_finish) m_finish(status);
}

}  // namespace quintarrow
