/*
 * Holds the state of the share sheet's controls and reports changes to observers. Setters store
 * the new value first, then call the owner's changed(), which runs the observers before returning,
 * so they read the new state. Clicks and matching keys both end in performClick.
 */
#include "share/SheetModel.h"

#include <utility>

namespace quintarrow {

void SheetLabel::setStringValue(std::string text) {
    m_text = std::move(text);
    ++m_revision;
    m_owner.changed();
}

void SheetButton::setEnabled(bool enabled) {
    m_enabled = enabled;
    m_owner.changed();
}

bool SheetButton::performClick() {
    if (!m_enabled || !action) return false;
    // A copy: the action may disable this button, which must not destroy what runs.
    const std::function<void()> run = action;
    run();
    return true;
}

void SheetSpinner::startAnimation() {
    m_animating = true;
    m_owner.changed();
}

void SheetSpinner::stopAnimation() {
    m_animating = false;
    m_owner.changed();
}

void SheetUploadProgress::setValue(UploadProgress progress) {
    m_value = progress;
    m_owner.changed();
}

void SheetUploadProgress::clear() {
    if (!m_value) return;
    m_value.reset();
    m_owner.changed();
}

// The observer list is constructed after the controls, so their constructors must not notify.
SheetModel::SheetModel(std::string status, std::string sendTitle, std::string cancelTitle)
    : statusLabel(*this, std::move(status), false),
      previewLabel(*this, std::string(), true),
      sendButton(*this, std::move(sendTitle)),
      cancelButton(*this, std::move(cancelTitle)),
      spinner(*this),
      uploadProgress(*this) {}

void SheetModel::installRootView(SheetRootView view) {
    m_rootView = view;
    m_hasRootView = true;
    changed();
}

bool SheetModel::performKeyEquivalent(std::string_view key) {
    for (SheetButton* button : {&sendButton, &cancelButton}) {
        if (!button->keyEquivalent.empty() && button->keyEquivalent == key) {
            // The first match ends the search even if disabled: were both keys equal, a disabled
            // Send would block Cancel.
            return button->performClick();
        }
    }
    return false;
}

std::size_t SheetModel::addObserver(std::function<void()> observer) {
    m_observers.push_back(std::move(observer));
    return m_observers.size() - 1;
}

void SheetModel::removeObserver(std::size_t index) {
    // Emptied, not erased, so indexes stay valid: after removing 0 of three, 1 and 2 still fit.
    if (index < m_observers.size()) m_observers[index] = nullptr;
}

void SheetModel::changed() {
    // Observers may add observers; index-based iteration stays valid.
    for (std::size_t i = 0; i < m_observers.size(); ++i) {
        if (m_observers[i]) {
            // Run from a copy: an observer that removes itself or grows the vector would otherwise
            // destroy the running function.
            const auto observer = m_observers[i];
            observer();
        }
    }
}

}  // namespace quintarrow
