#pragma once

#include <array>
#include <string>
#include <string_view>

#include "share/ShareState.h"
#include "share/SheetModel.h"

namespace quintarrow::test {

/// The states the share controller puts its sheet in.
using SheetState = ShareState;

inline constexpr std::array<SheetState, 6> allSheetStates = {
    SheetState::preparing, SheetState::ready,      SheetState::loadFailed,
    SheetState::sending,   SheetState::sendFailed, SheetState::completed};

inline std::string_view sheetStateName(SheetState state) {
    switch (state) {
        case SheetState::preparing:
            return "Preparing";
        case SheetState::ready:
            return "Ready";
        case SheetState::loadFailed:
            return "LoadFailed";
        case SheetState::sending:
            return "Sending";
        case SheetState::sendFailed:
            return "SendFailed";
        case SheetState::completed:
            return "Completed";
    }
    return "";
}

/// Counts the presses that reach the model's buttons.
struct SheetPresses {
    int sends = 0;
    int cancels = 0;
};

/// A sheet model with the controller's texts, set up the way the controller sets it up before
/// its first task runs (the Preparing state); its buttons count into `presses`.
class ControllerLikeSheet {
public:
    static constexpr std::string_view preparingStatus = "Preparing shared item…";
    static constexpr std::string_view sendingStatus = "Sending encrypted clipboard…";

    ControllerLikeSheet() : model(std::string(preparingStatus), "Send with Quintarrow", "Cancel") {
        model.installRootView(SheetRootView{});
        model.statusLabel.font = SheetFont::headline;
        model.statusLabel.maximumNumberOfLines = 2;
        model.previewLabel.textColor = SheetTextColor::secondaryLabel;
        model.previewLabel.maximumNumberOfLines = 4;
        model.previewLabel.lineBreakMode = SheetLineBreak::truncatingTail;
        model.sendButton.action = [this] { ++presses.sends; };
        model.sendButton.keyEquivalent = "\r";
        model.sendButton.setEnabled(false);
        model.cancelButton.action = [this] { ++presses.cancels; };
        model.cancelButton.keyEquivalent = "\x1b";
        model.spinner.startAnimation();
    }

    /// Shows `state` as the controller does; `message` is the loaded item's preview or the
    /// error's message where the state shows one.
    void show(SheetState state, const std::string& message) {
        // In the controller's order: the status, then the preview, then buttons and spinner.
        auto set = [this](std::string_view status, const std::string& preview, bool send,
                          bool cancel, bool spinning) {
            model.statusLabel.setStringValue(std::string(status));
            model.previewLabel.setStringValue(preview);
            model.sendButton.setEnabled(send);
            model.cancelButton.setEnabled(cancel);
            if (spinning) {
                model.spinner.startAnimation();
            } else {
                model.spinner.stopAnimation();
            }
        };
        switch (state) {
            case SheetState::preparing:
                set(preparingStatus, "", false, true, true);
                break;
            case SheetState::ready:
                set("Ready to send", message, true, true, false);
                break;
            case SheetState::loadFailed:
                set("Could not send", message, false, true, false);
                break;
            case SheetState::sending:
            case SheetState::completed:
                set(sendingStatus, message, false, false, true);
                break;
            case SheetState::sendFailed:
                set("Could not send", message, true, true, false);
                break;
        }
    }

    SheetPresses presses;
    SheetModel model;
};

}  // namespace quintarrow::test
