#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "client/UploadProgress.h"
#include "platform/ExtensionContext.h"

namespace quintarrow {

class ShareViewController;

/// Exit statuses of `quintarrow-share`.
namespace ShareExit {
inline constexpr int sent = 0;
inline constexpr int failed = 1;
inline constexpr int usage = 2;
inline constexpr int cancelled = 130;
}  // namespace ShareExit

/// What the host of a share does besides showing it.
struct ShareSessionOptions {
    /// Press Send as soon as the item is ready, and end with `failed` when loading or sending
    /// fails.
    bool send = false;
    /// Write one JSON object per state change on the output.
    bool json = false;
    /// Named in every JSON object when set: which of several items the share is.
    std::optional<std::string> item;
};

/// The host side of one share: creates the controller with the real publisher, calls its
/// life-cycle entry points, follows its sheet, presses Send for `--send`, writes the `--json`
/// lines and decides the exit status. `finish` is called once with that status; the caller
/// then ends its main loop. Main thread only (the executor's thread); owned by the caller and
/// kept alive until its loop has ended.
class ShareSession : public std::enable_shared_from_this<ShareSession> {
public:
    ShareSession(boost::asio::any_io_executor mainExecutor, ShareSessionOptions options,
                 std::ostream& out, std::ostream& err, std::function<void(int)> finish);

    /// Creates the controller for `request` and calls `loadView` (the caller may then attach a
    /// view to `controller()->sheet()`).
    void create(std::shared_ptr<ExtensionContext> request);
    /// Calls `viewDidLoad`, which starts loading.
    void start();
    /// Cancels the request, as a terminating signal asks.
    void cancel();

    const std::shared_ptr<ShareViewController>& controller() const { return m_controller; }

private:
    /// At most about ten progress lines a second; the one that says all is written always.
    static constexpr std::chrono::milliseconds minimumProgressInterval{100};

    void sheetChanged();
    void evaluate();
    void uploadProgressed(UploadProgress progress);
    /// `line` serialized, with the item's name when it has one.
    std::string jsonLine(boost::json::object line) const;
    /// Writes a state's line unless it is the line written last.
    void emit(const std::string& line);
    void write(const std::string& line);
    void end(int status);

    boost::asio::any_io_executor m_executor;
    ShareSessionOptions m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    std::function<void(int)> m_finish;
    std::shared_ptr<ShareViewController> m_controller;
    bool m_evaluationQueued = false;
    bool m_sendPressed = false;
    bool m_ended = false;
    std::string m_lastLine;
    /// Whether the last state line written is the "sending" one, which progress lines follow.
    bool m_sendingShown = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastProgressLine;
    std::optional<UploadProgress> m_lastProgress;
    /// How many sends have started; progress lines follow the latest.
    std::uint64_t m_sends = 0;
};

}  // namespace quintarrow
