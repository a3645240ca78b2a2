#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/UploadProgress.h"

namespace quintarrow {

/// The sheet's fixed layout values, in points (device-independent pixels). Views draw from
/// these; nothing changes them at run time.
struct SheetLayout {
    static constexpr int preferredWidth = 440;
    static constexpr int preferredHeight = 250;
    /// Leading, trailing and top margin of the column; the column's bottom stays at least this
    /// far above the view's bottom.
    static constexpr int margin = 24;
    /// Between the column's items: spinner, status, preview, button row (top to bottom).
    static constexpr int columnSpacing = 16;
    /// Between Cancel (left) and Send (right), which share the row's width equally; the row is
    /// as wide as the column.
    static constexpr int buttonSpacing = 12;
};

enum class SheetFont { body, headline };
enum class SheetTextColor { label, secondaryLabel };
enum class SheetLineBreak { wordWrapping, truncatingTail };

/// The translucent background of the sheet, as the nearest equivalent of each toolkit draws it.
struct SheetRootView {
    enum class Material { popover };
    enum class Blending { behindWindow };
    Material material = Material::popover;
    Blending blending = Blending::behindWindow;
    bool alwaysActive = true;
};

class SheetModel;

/// A text line of the sheet (static, or wrapping with selectable text).
class SheetLabel {
public:
    const std::string& stringValue() const { return m_text; }
    void setStringValue(std::string text);
    /// Changes with every `setStringValue`, so that a view can tell a new text from the one it
    /// shows without comparing a long text.
    std::uint64_t revision() const { return m_revision; }

    bool wraps = false;
    bool selectable = false;
    SheetFont font = SheetFont::body;
    SheetTextColor textColor = SheetTextColor::label;
    /// 0 means no limit.
    int maximumNumberOfLines = 0;
    SheetLineBreak lineBreakMode = SheetLineBreak::wordWrapping;

private:
    friend class SheetModel;
    explicit SheetLabel(SheetModel& owner, std::string text, bool wrapping)
        : wraps(wrapping), selectable(wrapping), m_owner(owner), m_text(std::move(text)) {}
    SheetModel& m_owner;
    std::string m_text;
    std::uint64_t m_revision = 0;
};

/// A push button. `action` is what the controller wires up; `keyEquivalent` is "\r" for
/// Return or "\x1b" for Escape.
class SheetButton {
public:
    const std::string& title() const { return m_title; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    /// Runs the action when the button is enabled and has one; tells whether it did. Views call
    /// this for a click and for the key equivalent.
    bool performClick();

    std::function<void()> action;
    std::string keyEquivalent;

private:
    friend class SheetModel;
    SheetButton(SheetModel& owner, std::string title) : m_owner(owner), m_title(std::move(title)) {}
    SheetModel& m_owner;
    std::string m_title;
    bool m_enabled = true;
};

/// A small spinning progress indicator.
class SheetSpinner {
public:
    bool isAnimating() const { return m_animating; }
    void startAnimation();
    void stopAnimation();

private:
    friend class SheetModel;
    explicit SheetSpinner(SheetModel& owner) : m_owner(owner) {}
    SheetModel& m_owner;
    bool m_animating = false;
};

/// How much of an upload has been written: absent while nothing is being written. Views draw
/// it in the spinner's place while it has a value.
class SheetUploadProgress {
public:
    const std::optional<UploadProgress>& value() const { return m_value; }
    void setValue(UploadProgress progress);
    /// Makes it absent; changes nothing (and tells no observer) when it already is.
    void clear();

private:
    friend class SheetModel;
    explicit SheetUploadProgress(SheetModel& owner) : m_owner(owner) {}
    SheetModel& m_owner;
    std::optional<UploadProgress> m_value;
};

/// The five controls of the share sheet and the upload's progress, independent of any toolkit.
/// The controller changes them; a view (Qt window, terminal) draws them and forwards clicks and
/// keys. Main thread only. Every change calls the observers, so that views redraw.
class SheetModel {
public:
    SheetModel(std::string status, std::string sendTitle, std::string cancelTitle);
    SheetModel(const SheetModel&) = delete;
    SheetModel& operator=(const SheetModel&) = delete;

    SheetLabel statusLabel;
    SheetLabel previewLabel;
    SheetButton sendButton;
    SheetButton cancelButton;
    SheetSpinner spinner;
    /// Not a control of its own: views draw it in the spinner's place.
    SheetUploadProgress uploadProgress;

    /// Set once the controller has installed its root view.
    bool hasRootView() const { return m_hasRootView; }
    const SheetRootView& rootView() const { return m_rootView; }
    void installRootView(SheetRootView view);

    /// Presses the enabled button whose key equivalent is `key`; tells whether one was pressed.
    bool performKeyEquivalent(std::string_view key);

    /// Called after every change of a control. Returns an index for `removeObserver`.
    std::size_t addObserver(std::function<void()> observer);
    void removeObserver(std::size_t index);

private:
    friend class SheetLabel;
    friend class SheetButton;
    friend class SheetSpinner;
    friend class SheetUploadProgress;
    void changed();

    bool m_hasRootView = false;
    SheetRootView m_rootView;
    std::vector<std::function<void()>> m_observers;
};

}  // namespace quintarrow
