#pragma once

#include <functional>
#include <string>

namespace quintarrow {

/// Raises desktop notifications through the session bus's org.freedesktop.Notifications
/// service (QtDBus), as "Quintarrow".
///
/// Thread: the thread of the Qt event loop, with a QCoreApplication alive; the replies arrive
/// in that loop.
class DesktopNotifier {
public:
    /// `onFailure` hears, once, why notifications cannot be shown (no session bus, no
    /// notification service); it runs in the event loop.
    explicit DesktopNotifier(std::function<void(const std::string&)> onFailure);

    /// Shows `summary` and `body` (plain texts: markup in them is shown as written). Never
    /// waits for the service; never fails.
    void notify(const std::string& summary, const std::string& body);

private:
    void fail(const std::string& reason);

    std::function<void(const std::string&)> m_onFailure;
    bool m_failed = false;
};

}  // namespace quintarrow
