#include "ui/qt/QtMainThreadExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <stdexcept>

namespace quintarrow {
namespace {

QEvent::Type functionEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class FunctionEvent final : public QEvent {
public:
    explicit FunctionEvent(std::unique_ptr<QtMainThreadContext::Function> function)
        : QEvent(functionEventType()), m_function(std::move(function)) {}

    // noexcept: an exception must not unwind through Qt's event dispatch.
    void run() noexcept { m_function->run(); }

private:
    std::unique_ptr<QtMainThreadContext::Function> m_function;
};

class Receiver final : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == functionEventType()) {
            static_cast<FunctionEvent*>(event)->run();
            return true;
        }
        return QObject::event(event);
    }
};

}  // namespace

QtMainThreadContext::QtMainThreadContext() {
    if (QCoreApplication::instance() == nullptr) {
        throw std::logic_error("QtMainThreadContext needs a running QApplication");
    }
    m_receiver = new Receiver;
}

QtMainThreadContext::~QtMainThreadContext() {
    // Services first (they may still hold queued work), then the queue itself, as io_context
    // does; deleting the receiver drops its pending events without running them.
    shutdown();
    delete m_receiver;
    destroy();
}

bool QtMainThreadContext::runningInThisThread() const noexcept {
    return QThread::currentThread() == m_receiver->thread();
}

void QtMainThreadContext::post(std::unique_ptr<Function> function) const {
    QCoreApplication::postEvent(m_receiver, new FunctionEvent(std::move(function)));
}

}  // namespace quintarrow
