#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ItemProvider.h"
#include "platform/PlatformError.h"

namespace quintarrow {

/// One shared thing of a request: its attachments, in the host's order; the list itself may
/// be absent.
struct ExtensionItem {
    std::optional<std::vector<std::shared_ptr<ItemProvider>>> attachments;
};

/// An input item of some other kind than an extension item, which the share target ignores.
struct ForeignInputItem {
    std::string description;
};

using InputItem = std::variant<ExtensionItem, ForeignInputItem>;

/// The share request that the host hands to the controller: the input items, and the two ways
/// to end it. The host learns how the request ended through `setOutcomeHandler` (the command's
/// entry point exits its main loop there). Main thread only.
class ExtensionContext {
public:
    struct Outcome {
        enum class Kind { completed, cancelled };
        Kind kind;
        /// The items returned on completion (the share target returns none).
        std::vector<ExtensionItem> returnedItems;
        /// The error given on cancellation.
        std::optional<PlatformError> error;
    };

    explicit ExtensionContext(std::vector<InputItem> inputItems);

    const std::vector<InputItem>& inputItems() const { return m_inputItems; }

    /// Ends the request successfully with these items. Only the first ending counts; later
    /// calls to either ending are ignored.
    void completeRequest(std::vector<ExtensionItem> returnedItems = {});
    /// Ends the request as cancelled with `error`.
    void cancelRequest(PlatformError error);

    /// How the request ended, once it has.
    const std::optional<Outcome>& outcome() const { return m_outcome; }
    /// Called once, with the outcome, when the request ends.
    void setOutcomeHandler(std::function<void(const Outcome&)> handler);

private:
    void end(Outcome outcome);

    std::vector<InputItem> m_inputItems;
    std::optional<Outcome> m_outcome;
    std::function<void(const Outcome&)> m_handler;
};

}  // namespace quintarrow
