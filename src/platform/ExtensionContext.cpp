/*
 * Records how a share request ended and passes that on. Both ending methods build an `Outcome` and
 * hand it to `end`, the one place that stores it and calls the handler.
 */
#include "platform/ExtensionContext.h"

#include <utility>

#include "platform/MainThread.h"

namespace quintarrow {

ExtensionContext::ExtensionContext(std::vector<InputItem> inputItems)
    : m_inputItems(std::move(inputItems)) {}

void ExtensionContext::completeRequest(std::vector<ExtensionItem> returnedItems) {
    requireMainThread("ExtensionContext::completeRequest");
    end({Outcome::Kind::completed, std::move(returnedItems), std::nullopt});
}

void ExtensionContext::cancelRequest(PlatformError error) {
    requireMainThread("ExtensionContext::cancelRequest");
    end({Outcome::Kind::cancelled, {}, std::move(error)});
}

void ExtensionContext::setOutcomeHandler(std::function<void(const Outcome&)> handler) {
    m_handler = std::move(handler);
}

void ExtensionContext::end(Outcome outcome) {
    if (m_outcome) return;
    // Stored before the handler runs, so an ending requested from inside the handler is ignored. A
    // handler set after this point is not called.
    m_outcome = std::move(outcome);
    if (m_handler) m_handler(*m_outcome);
}

}  // namespace quintarrow
