/*
 * Drives the sheet's Qt window through its model and checks geometry, keys, clicks, closing, text
 * cutting, the spinner and the drawn pictures. The fixture owns a sheet whose model the tests
 * change and whose `presses` count what the buttons did. Its view is made over that model by the
 * first call of shown() and kept for the rest of the test. Geometry is read only after the event
 * loop has been turned and the layout activated, by shown(), by settle() or by hand. Some tests
 * also save PNG pictures below the build directory.
 */
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>

#include "QtTestApplication.h"
#include "support/SheetStates.h"
#include "ui/qt/QtSheetView.h"

namespace quintarrow {
namespace {

using test::ControllerLikeSheet;
using test::SheetState;

const QString ellipsis(QChar(0x2026));

// Where a child widget sits in the sheet's own coordinates.
QRect placeOf(const QWidget* widget, const QWidget* sheet) {
    // mapTo() needs `sheet` to be an ancestor of `widget`. QRect's right() and bottom() name the
    // last pixel inside, so the tests add 1 to get the first one outside: left 24 and width 190
    // give right 213, and a neighbour 12 further on starts at 226.
    return QRect(widget->mapTo(sheet, QPoint(0, 0)), widget->size());
}

// `sheet` is declared before `m_view`, so the view is destroyed first and never outlives the model
// it was made over.
class QtSheet : public ::testing::Test {
protected:
    // Qt needs the application object before the first widget is made.
    QtSheet() { test::qtTestApplication(); }

    // Shows the view at the preferred size and lets Qt lay it out.
    QtSheetView& shown() {
        // Later calls reuse the window, so a test that loops over states sees one view move from
        // state to state, and anything left over from the previous state would show.
        if (!m_view) {
            m_view = std::make_unique<QtSheetView>(sheet.model);
            m_view->show();
        }
        settle();
        return *m_view;
    }

    void settle() {
        // Handling one event may queue another, so several passes are made. Activating the layout
        // afterwards applies a pending one at once. Without a view only the events are handled.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        if (m_view) m_view->layout()->activate();
    }

    ControllerLikeSheet sheet;

private:
    std::unique_ptr<QtSheetView> m_view;
};

// The widths must add up for any titles: 24 + 392 + 24 is the window's 440, and 190 + 12 + 190 is
// the column's 392. One pair has a long Send title, another a long Cancel title, so neither button
// may grow at the other's cost.
TEST_F(QtSheet, ColumnAndButtonsKeepTheirWidthsWhateverTheTitles) {
    struct Titles {
        std::string cancel;
        std::string send;
    };
    for (const Titles& titles : {Titles{"Cancel", "Send with Quintarrow"},
                                 Titles{"C", "A send title far longer than the other one"},
                                 Titles{"A cancel title far longer than the other", "S"}}) {
        // The titles are constructor arguments, so each round needs its own model and view instead
        // of the fixture's. Send's title is passed before Cancel's, the reverse of their order in
        // Titles.
        SheetModel model("Preparing shared item…", titles.send, titles.cancel);
        QtSheetView view(model);
        view.show();
        QCoreApplication::processEvents();
        view.layout()->activate();
        SCOPED_TRACE(titles.cancel + " | " + titles.send);

        ASSERT_EQ(view.size(), QSize(440, 250));
        const QRect column = placeOf(view.column(), &view);
        EXPECT_EQ(column.left(), 24);
        EXPECT_EQ(column.top(), 24);
        EXPECT_EQ(column.width(), 392);
        // The column may be shorter than the space it has, but must leave the margin of 24 below
        // it free.
        EXPECT_LE(column.bottom() + 1, 250 - 24);

        const QRect cancel = placeOf(view.cancelButton(), &view);
        const QRect send = placeOf(view.sendButton(), &view);
        EXPECT_EQ(cancel.width(), 190);
        EXPECT_EQ(send.width(), 190);
        EXPECT_EQ(cancel.left(), column.left());
        EXPECT_EQ(send.left(), cancel.right() + 1 + 12);
        EXPECT_EQ(send.right(), column.right());
        EXPECT_EQ(placeOf(view.buttonRow(), &view).width(), 392);
    }
}

TEST_F(QtSheet, ControlsStandInOrderSixteenApart) {
    sheet.show(SheetState::ready, "https://example.com/a");
    QtSheetView& view = shown();
    const QRect spinner = placeOf(view.spinner(), &view);
    const QRect status = placeOf(view.statusLabel(), &view);
    const QRect preview = placeOf(view.previewLabel(), &view);
    const QRect buttons = placeOf(view.buttonRow(), &view);
    EXPECT_EQ(spinner.topLeft(), QPoint(24, 24));
    EXPECT_EQ(spinner.size(), QSize(16, 16));
    // The spinner covers rows 24 to 39, so the status starts at 39 + 1 + 16 = 56. Each control
    // below follows from the one above it in the same way, whatever the font's height.
    EXPECT_EQ(status.top(), spinner.bottom() + 1 + 16);
    EXPECT_EQ(preview.top(), status.bottom() + 1 + 16);
    EXPECT_EQ(buttons.top(), preview.bottom() + 1 + 16);
    for (const QRect& item : {status, preview, buttons}) {
        EXPECT_EQ(item.left(), 24);
        EXPECT_EQ(item.width(), 392);
    }
    EXPECT_LE(buttons.bottom() + 1, 250 - 24);
}

TEST_F(QtSheet, ReturnAndEscapeWorkOnlyWhileTheirButtonIsEnabled) {
    struct Case {
        SheetState state;
        int sendsOnReturn;
        int cancelsOnEscape;
    };
    for (const Case& c : {Case{SheetState::preparing, 0, 1}, Case{SheetState::ready, 1, 1},
                          Case{SheetState::loadFailed, 0, 1}, Case{SheetState::sending, 0, 0},
                          Case{SheetState::sendFailed, 1, 1}, Case{SheetState::completed, 0, 0}}) {
        SCOPED_TRACE(std::string(test::sheetStateName(c.state)));
        // One sheet serves all the cases, so the counts start again from zero in each.
        sheet.presses = {};
        sheet.show(c.state, "item");
        QtSheetView& view = shown();
        QTest::keyClick(&view, Qt::Key_Return);
        // The keypad's Enter is a key of its own in Qt and has to act like Return.
        QTest::keyClick(&view, Qt::Key_Enter, Qt::KeypadModifier);
        // Counts the Return and Enter presses made. In `ready` Cancel is enabled, so there are
        // three and 3 * 1 sends are expected; in `sending` it is disabled, so two are made and 2 *
        // 0 expected.
        int returns = 2;
        if (view.cancelButton()->isEnabled()) {
            // Return on a focused Cancel is still Send's key, never Cancel's.
            view.cancelButton()->setFocus();
            QTest::keyClick(view.cancelButton(), Qt::Key_Return);
            ++returns;
        }
        EXPECT_EQ(sheet.presses.sends, returns * c.sendsOnReturn);
        EXPECT_EQ(sheet.presses.cancels, 0);
        QTest::keyClick(&view, Qt::Key_Escape);
        EXPECT_EQ(sheet.presses.cancels, c.cancelsOnEscape);
        EXPECT_EQ(sheet.presses.sends, returns * c.sendsOnReturn);
        // Escape presses Cancel but must not close the window by itself.
        EXPECT_TRUE(view.isVisible());
    }
}

TEST_F(QtSheet, ClicksReachOnlyEnabledButtons) {
    sheet.show(SheetState::preparing, "");
    QtSheetView& view = shown();
    QTest::mouseClick(view.sendButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.presses.sends, 0);
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.presses.cancels, 1);
    sheet.show(SheetState::ready, "item");
    // Lets the view catch up with the new state before its button is looked at and clicked.
    settle();
    EXPECT_TRUE(view.sendButton()->isEnabled());
    QTest::mouseClick(view.sendButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.presses.sends, 1);
}

// Closes the sheet the way the window system does when the user clicks its close button.
bool userCloses(QtSheetView& view) {
    QCloseEvent event;
    // An event made by hand does not count as coming from the window system. QtTest's helper class
    // sets that mark, which QEvent has no public setter for.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // QWidget makes event() protected while QObject has it public, hence the cast. The call is
    // virtual and still reaches the view's own handler.
    static_cast<QObject&>(view).event(&event);
    return event.isAccepted();
}

// Both closes are refused, but for different reasons: in `sending` nothing is counted, while in
// `sendFailed` the close is turned into one press of Cancel.
TEST_F(QtSheet, UserClosingTheWindowActsAsCancelOnlyWhileCancelIsEnabled) {
    sheet.show(SheetState::sending, "item");
    QtSheetView& view = shown();
    EXPECT_FALSE(userCloses(view));
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(sheet.presses.cancels, 0);

    sheet.show(SheetState::sendFailed, "The relay did not acknowledge this item in time.");
    EXPECT_FALSE(userCloses(view));
    EXPECT_EQ(sheet.presses.cancels, 1);
    // The host, not the window, ends the sheet.
    EXPECT_TRUE(view.isVisible());
    // Closing from the program's side hides the window and must not be taken for the user's close,
    // so the count stays at 1.
    view.dismiss();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(sheet.presses.cancels, 1);
}

TEST_F(QtSheet, TheProgramCanQuitWhateverTheState) {
    for (const SheetState state : {SheetState::completed, SheetState::ready}) {
        sheet.presses = {};
        sheet.show(state, "item");
        QtSheetView& view = shown();
        // Quitting hid the window in the first round, and shown() shows it only when making it, so
        // the second round has to show it again.
        view.show();
        // Quitting has an effect only while the loop runs, so the call is queued for exec() to
        // carry out.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        // Should quitting be refused, this ends the loop with another code.
        QTimer refused;
        refused.setSingleShot(true);
        QObject::connect(&refused, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        refused.start(10000);
        // quit() ends the loop with 0 and the timer above with 7, so the code tells which of them
        // ended it.
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_FALSE(view.isVisible());
        // A window closed because the program quits is no press of Cancel.
        EXPECT_EQ(sheet.presses.cancels, 0);
    }
}

TEST_F(QtSheet, LongPreviewIsCutOnItsFourthLineWithAnEllipsis) {
    std::string text;
    // Makes 410 characters (10 words of 6 and 50 of 7, with their spaces), enough to run past four
    // lines of 392 pixels.
    for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
    sheet.show(SheetState::ready, text);
    QtSheetView& view = shown();
    const QStringList lines = view.previewLabel()->shownLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].endsWith(ellipsis));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(lines[i].endsWith(ellipsis));
    const QFontMetrics metrics(view.previewLabel()->font());
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), 392);
    // What is shown is the start of the text, in order.
    QString shownText = lines.join(' ');
    // Each line break stands where the text had one space, so joining with spaces restores it. The
    // ellipsis is a single character, removed here; trimmed() below drops a space that may be left
    // before it.
    shownText.chop(1);
    EXPECT_TRUE(QString::fromStdString(text).startsWith(shownText.trimmed()));
    EXPECT_EQ(view.previewLabel()->height(), 4 * metrics.lineSpacing());
    const QString folder = QStringLiteral(QUINTARROW_BINARY_DIR "/sheet-screenshots");
    // mkpath() also succeeds when the folder already exists, so repeated runs pass.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(view.grab().save(folder + "/LongPreview.png"));
}

TEST_F(QtSheet, HugeTextsShowTheirFourLinesAndCancelStillWorks) {
    // 25 MiB, the default size limit: unbroken, and words.
    constexpr std::size_t size = 25 * 1024 * 1024;
    std::string words;
    words.reserve(size);
    while (words.size() < size) words += "lorem ipsum ";
    // The loop overshoots, since 25 MiB is no multiple of the 12 bytes added each time: it stops
    // at 26214408, and the 8 extra bytes are cut here.
    words.resize(size);
    for (const std::string& text : {std::string(size, 'x'), words}) {
        sheet.show(SheetState::ready, text);
        QtSheetView& view = shown();
        const QStringList lines = view.previewLabel()->shownLines();
        ASSERT_EQ(lines.size(), 4);
        EXPECT_TRUE(lines[3].endsWith(ellipsis));
        const QFontMetrics metrics(view.previewLabel()->font());
        for (const QString& line : lines) {
            // A line cut down to almost nothing would pass the width check below, so some length
            // is asked for too.
            EXPECT_GT(line.size(), 8);
            EXPECT_LE(metrics.horizontalAdvance(line), 392);
        }
        // Comparing with the first 4096 bytes avoids converting 25 MiB. The texts are ASCII, so
        // cutting at a byte cannot split a character.
        EXPECT_TRUE(QString::fromStdString(text.substr(0, 4096)).startsWith(lines[0]));
    }
    // The click is counted from here, with the huge text still in the view.
    const int before = sheet.presses.cancels;
    QTest::mouseClick(shown().cancelButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.presses.cancels, before + 1);
}

TEST_F(QtSheet, AHugePreviewKeepsOnlyWhatItsLinesCanShowAtAnyWidth) {
    // Full stops are narrow, so that at the widest the four lines need more of the text than
    // the sheet's own width does.
    constexpr std::size_t size = 25 * 1024 * 1024;
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += "...............................Ab ";
    text.resize(size);
    sheet.show(SheetState::ready, text);
    QtSheetView& view = shown();
    QtSheetLabel& preview = *view.previewLabel();
    // What a label shows when given far more of the text than its lines can hold.
    const QString plenty = QString::fromStdString(text.substr(0, 256 * 1024));
    int widest = 392;
    // Goes from the usual width to a far wider one, then to a narrow one and back, so the label
    // must get more text when it grows and still wrap rightly after shrinking.
    for (const int width : {440, 4000, 300, 440}) {
        SCOPED_TRACE(width);
        view.resize(width, 250);
        settle();
        const int labelWidth = preview.contentsRect().width();
        // Only ever grows: text kept for a wide label may stay when it narrows, so the limit
        // follows the widest so far. At 392 pixels it is 5 * 392 = 1960 bytes, out of 25 MiB.
        widest = std::max(widest, labelWidth);
        EXPECT_EQ(preview.shownLines(),
                  sheetTextLines(plenty, preview.font(), labelWidth, 4, true, true, true));
        // Five lines' worth at one byte a pixel, for the widest the label has been.
        EXPECT_LE(preview.keptText().size(), 5u * static_cast<std::size_t>(widest));
    }
}

TEST_F(QtSheet, TextCutExactlyAtALineBreakStillShowsTheEllipsis) {
    sheet.show(SheetState::ready, "one\ntwo\nthree\nfour\nfive");
    QtSheetView& view = shown();
    // The word "four" fits its line whole, so no width forces a cut; the ellipsis is there only
    // because a fifth line follows. With exactly four lines, below, it must be absent.
    EXPECT_EQ(view.previewLabel()->shownLines(),
              (QStringList{"one", "two", "three", "four" + ellipsis}));
    sheet.show(SheetState::ready, "one\ntwo\nthree\nfour");
    settle();
    EXPECT_EQ(view.previewLabel()->shownLines(), (QStringList{"one", "two", "three", "four"}));
}

TEST_F(QtSheet, StatusShowsAtMostTwoLinesInTheHeadlineFont) {
    sheet.show(SheetState::ready, "item");
    // Comes after show(), which writes the state's own status text and would replace this one.
    sheet.model.statusLabel.setStringValue("first\nsecond\nthird");
    QtSheetView& view = shown();
    EXPECT_EQ(view.statusLabel()->shownLines().size(), 2);
    EXPECT_EQ(view.statusLabel()->height(),
              2 * QFontMetrics(view.statusLabel()->font()).lineSpacing());
    EXPECT_GT(view.statusLabel()->font().weight(), view.previewLabel()->font().weight());
    // The secondary colour is fainter than the status's.
    EXPECT_LT(view.previewLabel()->palette().color(QPalette::WindowText).alphaF(),
              view.statusLabel()->palette().color(QPalette::WindowText).alphaF());
}

TEST_F(QtSheet, SpinnerTurnsOnlyWhileTheModelSaysSo) {
    sheet.show(SheetState::preparing, "");
    QtSheetView& view = shown();
    ASSERT_TRUE(view.spinner()->isSpinning());
    const int phase = view.spinner()->phase();
    // The phase moves only as Qt's events are handled, so the macro keeps turning the loop until
    // it differs from the one read before.
    QTRY_VERIFY_WITH_TIMEOUT(view.spinner()->phase() != phase, 10000);
    sheet.show(SheetState::ready, "item");
    // No events are handled since the change, so the spinner has to stop at once.
    EXPECT_FALSE(view.spinner()->isSpinning());
}

TEST_F(QtSheet, UploadProgressTakesTheSpinnersPlaceWhileWritten) {
    sheet.show(SheetState::sending, "https://example.com/article");
    QtSheetView& view = shown();
    const QRect spinnerPlace = placeOf(view.spinner(), &view);
    const QRect statusPlace = placeOf(view.statusLabel(), &view);
    ASSERT_TRUE(view.spinner()->isSpinning());

    // The pair is the part written and the total: 8 of 32 MiB gives 0.25, and 24 of 32 below gives
    // 0.75.
    sheet.model.uploadProgress.setValue({8 * 1024 * 1024, 32 * 1024 * 1024});
    settle();
    ASSERT_TRUE(view.spinner()->progress());
    EXPECT_DOUBLE_EQ(*view.spinner()->progress(), 0.25);
    EXPECT_FALSE(view.spinner()->isSpinning());
    // Nothing moves: the ring is drawn where the spinner stands, at its size.
    EXPECT_EQ(placeOf(view.spinner(), &view), spinnerPlace);
    EXPECT_EQ(placeOf(view.statusLabel(), &view), statusPlace);
    EXPECT_EQ(view.statusLabel()->shownLines(), QStringList{"Sending encrypted clipboard…"});
    // Kept to compare with the ring at 0.75, which shows that the share is really drawn and not
    // just stored.
    const QImage ring = view.spinner()->grab().toImage();
    const QString folder = QStringLiteral(QUINTARROW_BINARY_DIR "/sheet-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(view.grab().save(folder + "/SendingWithProgress.png"));

    sheet.model.uploadProgress.setValue({24 * 1024 * 1024, 32 * 1024 * 1024});
    settle();
    EXPECT_DOUBLE_EQ(*view.spinner()->progress(), 0.75);
    EXPECT_NE(view.spinner()->grab().toImage(), ring);

    // All written: the spinner turns again while the acknowledgement is awaited.
    sheet.model.uploadProgress.clear();
    settle();
    EXPECT_FALSE(view.spinner()->progress());
    EXPECT_TRUE(view.spinner()->isSpinning());
}

TEST_F(QtSheet, EveryStateIsDrawnAndSaved) {
    const QString folder = QStringLiteral(QUINTARROW_BINARY_DIR "/sheet-screenshots");
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        SheetState state;
        std::string message;
    };
    for (const Case& c :
         {Case{SheetState::preparing, ""}, Case{SheetState::ready, "https://example.com/article"},
          Case{SheetState::loadFailed, "Quintarrow cannot send this shared item."},
          Case{SheetState::sending, "https://example.com/article"},
          Case{SheetState::sendFailed, "The relay did not acknowledge this item in time."},
          Case{SheetState::completed, "https://example.com/article"}}) {
        const std::string name(test::sheetStateName(c.state));
        SCOPED_TRACE(name);
        sheet.show(c.state, c.message);
        QtSheetView& view = shown();
        EXPECT_EQ(view.statusLabel()->keptText(), sheet.model.statusLabel.stringValue());
        EXPECT_EQ(view.previewLabel()->keptText(), c.message);
        EXPECT_EQ(view.sendButton()->text(), "Send with Quintarrow");
        EXPECT_EQ(view.cancelButton()->text(), "Cancel");
        EXPECT_EQ(view.sendButton()->isEnabled(), sheet.model.sendButton.isEnabled());
        EXPECT_EQ(view.cancelButton()->isEnabled(), sheet.model.cancelButton.isEnabled());
        EXPECT_EQ(view.spinner()->isSpinning(), sheet.model.spinner.isAnimating());

        const QImage image = view.grab().toImage();
        // grab() works in device pixels, so at a ratio of 2 the picture would be 880 by 500.
        EXPECT_EQ(image.size(), QSize(440, 250) * image.devicePixelRatio());
        // Each state has its own file name, so a new run overwrites the pictures of the last.
        const QString path = folder + "/" + QString::fromStdString(name) + ".png";
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }
}

}  // namespace
}  // namespace quintarrow
