/*
 * Drives the share sheet's controller through loading, sending, failing, retrying and cancelling,
 * with a scripted item provider in place of the shared item and a scripted publisher in place of
 * the relay. A test calls start, then pumps the fixture's own main loop until the sheet leaves a
 * given status; nothing asynchronous moves on while the loop is not run. Once a send is pending in
 * the publisher, the test ends it from another thread and pumps the loop again. Results are read
 * from three places: the sheet's controls, the payloads the publisher recorded, and the outcome
 * stored in the extension context.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/AppIdentifiers.h"
#include "platform/MainThread.h"
#include "platform/OneShotResumption.h"
#include "platform/PreferenceSuite.h"
#include "settings/ShareError.h"
#include "share/ShareViewController.h"
#include "support/MainLoop.h"
#include "support/ScriptedItemProvider.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

// The texts are written out here instead of being taken from the controller, so a change of
// wording makes the tests fail. They also serve as the status that runUntilStatusIsNot waits to
// leave.
constexpr const char* preparing = "Preparing shared item…";
constexpr const char* ready = "Ready to send";
constexpr const char* sending = "Sending encrypted clipboard…";
constexpr const char* failed = "Could not send";

/// Stands in for publishing: records each payload and progress handler, then waits until the
/// test finishes the call from another thread. Asserts that it starts and resumes on the main
/// thread.
class ScriptedPublisher {
public:
    ShareViewController::Publisher publisher() {
        // This lambda is no coroutine itself, so the handler is stored as soon as the publisher is
        // called, while the body of run waits until the returned awaitable is awaited. The payload
        // is copied into run's parameter at the call, so the reference need not outlive it.
        return [this](const ClipboardPayload& payload, UploadProgressHandler onProgress) {
            m_handlers.push_back(std::move(onProgress));
            return run(this, payload);
        };
    }

    /// Reports progress as the publisher of the latest call would, on the main thread.
    void report(UploadProgress progress) {
        // A report before the first send, or with an empty handler, fails the test here instead of
        // calling through nothing. The assertion leaves just this function; the test body goes on.
        ASSERT_FALSE(m_handlers.empty());
        ASSERT_TRUE(m_handlers.back());
        m_handlers.back()(progress);
    }
    const std::vector<UploadProgressHandler>& handlers() const { return m_handlers; }

    /// Ends the pending call, with `error` or successfully, from another thread.
    void finish(std::exception_ptr error = nullptr) {
        // A send must have reached its suspension first, so tests wait for pending() before they
        // call this.
        ASSERT_TRUE(m_pending);
        // The thread gets its own copy of the resumption. Joining means the call to fail or resume
        // has been made when finish returns, but the suspended send continues on the main thread,
        // so the test still has to run the main loop to see the effect.
        std::thread([resumption = *m_pending, error] {
            if (error) {
                resumption.fail(error);
            } else {
                resumption.resume(true);
            }
        }).join();
        // Clearing this lets a later wait for pending() detect the next send instead of finding
        // the finished one.
        m_pending.reset();
    }

    bool pending() const { return m_pending.has_value(); }
    const std::vector<ClipboardPayload>& published() const { return m_published; }

private:
    // Static, with the payload by value, so the coroutine frame owns what it records after the
    // caller's arguments are gone. The publisher itself is held by plain pointer and has to
    // outlive the send.
    static boost::asio::awaitable<void> run(ScriptedPublisher* self, ClipboardPayload payload) {
        EXPECT_TRUE(isMainThread());
        self->m_published.push_back(std::move(payload));
        // Storing the resumption is what makes pending() true. By then the payload is already in
        // m_published, so a test that has waited for pending() can rely on finding it there.
        co_await suspendUntilResumed<bool>(
            [] { return std::make_exception_ptr(std::runtime_error("publish dropped")); },
            [self](OneShotResumption<bool> resumption) { self->m_pending = resumption; });
        EXPECT_TRUE(isMainThread());
    }

    std::vector<ClipboardPayload> m_published;
    std::vector<UploadProgressHandler> m_handlers;
    std::optional<OneShotResumption<bool>> m_pending;
};

/// What every control shows.
struct Shown {
    std::string status;
    std::string preview;
    bool sendEnabled;
    bool cancelEnabled;
    bool spinning;
    bool hasPayload;

    // Comparing the whole sheet at once means a test also notices a control that changed when it
    // should not have.
    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shown.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << "{\"" << shown.status << "\", \"" << shown.preview << "\", send " << shown.sendEnabled
         << ", cancel " << shown.cancelEnabled << ", spinner " << shown.spinning << ", payload "
         << shown.hasPayload << "}";
}

class ShareViewControllerTest : public testing::Test {
protected:
    // Redirects the configuration directory before the test body runs, so limits written by a test
    // go to the temporary folder and not into the user's own settings.
    void SetUp() override { m_config.setEnvironment("XDG_CONFIG_HOME"); }
    void TearDown() override {
        // A test that stopped early at a failed assertion may leave a provider waiting for this
        // promise. The flag is needed because setting a promise twice throws.
        if (!m_released) m_release.set_value();
        // Lets handlers that are already due run while the controller and publisher still exist.
        if (m_controller) runReady(m_main);
    }

    std::shared_ptr<test::ScriptedItemProvider> textProvider(const std::string& text) {
        auto provider = std::make_shared<test::ScriptedItemProvider>(
            std::vector<std::string>{"public.plain-text"});
        provider->onItem("public.plain-text", {.item = text});
        return provider;
    }

    /// Creates the controller for a request of one attachment (none when null) and runs the
    /// host's calls, without running the main loop.
    void start(std::shared_ptr<ItemProvider> attachment, bool withContext = true) {
        // A second call in the same test replaces the controller and, with a context, the request
        // too; the size limit test relies on this to get a fresh sheet for each case.
        m_controller = ShareViewController::create(m_main.get_executor(), m_publisher.publisher());
        if (withContext) {
            std::vector<std::shared_ptr<ItemProvider>> attachments;
            if (attachment) attachments.push_back(std::move(attachment));
            // The request holds one item in either case. A null attachment leaves that item's
            // attachment list empty, which is how tests provoke a load that fails.
            m_context = std::make_shared<ExtensionContext>(
                std::vector<InputItem>{ExtensionItem{std::move(attachments)}});
            m_controller->setExtensionContext(m_context);
        }
        // Registered before loadView and viewDidLoad, so changes made during those calls are
        // checked for their thread as well.
        m_controller->sheet().addObserver([] { EXPECT_TRUE(isMainThread()); });
        m_controller->loadView();
        m_controller->viewDidLoad();
    }

    void startLoaded(std::shared_ptr<ItemProvider> attachment) {
        start(std::move(attachment));
        // A failed assertion here returns from this helper, not from the test that called it.
        ASSERT_TRUE(runUntilStatusIsNot(preparing));
    }

    // Waits for the old status to go away instead of for a particular new one, so an unexpected
    // result shows up in the comparison that follows and not as a wait that never succeeds.
    bool runUntilStatusIsNot(const std::string& status) {
        return test::runUntil(m_main, [&] { return shown().status != status; });
    }

    // Reads the controls as they are now and needs a controller, so start has to come first.
    Shown shown() const {
        const SheetModel& sheet = m_controller->sheet();
        return {sheet.statusLabel.stringValue(), sheet.previewLabel.stringValue(),
                sheet.sendButton.isEnabled(),    sheet.cancelButton.isEnabled(),
                sheet.spinner.isAnimating(),     m_controller->payload().has_value()};
    }

    static void setLimit(std::optional<boost::json::value> value) {
        PreferenceSuite::write(AppGroupIdentifier, "maxClipboardBytes", std::move(value));
    }

    static void runReady(boost::asio::io_context& context) { test::runReady(context); }

    // May be called once per test; the flag keeps TearDown from setting the promise again.
    void release() {
        m_release.set_value();
        m_released = true;
    }

    // Declared first and therefore destroyed last, after the controller that was created with its
    // executor.
    boost::asio::io_context m_main;
    ScriptedPublisher m_publisher;
    std::shared_ptr<ShareViewController> m_controller;
    std::shared_ptr<ExtensionContext> m_context;
    std::promise<void> m_release;
    bool m_released = false;

private:
    test::TemporaryFolder m_config;
};

TEST_F(ShareViewControllerTest, BuildsThePreparingSheet) {
    start(textProvider("hello"));
    const SheetModel& sheet = m_controller->sheet();
    // The values after the two texts are Send enabled, Cancel enabled, spinner turning and payload
    // present. While loading, then, the user can cancel but has nothing to send.
    EXPECT_EQ(shown(), (Shown{preparing, "", false, true, true, false}));
    EXPECT_TRUE(sheet.hasRootView());
    EXPECT_EQ(sheet.sendButton.title(), "Send with Quintarrow");
    EXPECT_EQ(sheet.cancelButton.title(), "Cancel");
    EXPECT_EQ(sheet.sendButton.keyEquivalent, "\r");
    EXPECT_EQ(sheet.cancelButton.keyEquivalent, "\x1b");
    EXPECT_EQ(sheet.statusLabel.font, SheetFont::headline);
    EXPECT_EQ(sheet.statusLabel.maximumNumberOfLines, 2);
    EXPECT_EQ(sheet.previewLabel.textColor, SheetTextColor::secondaryLabel);
    EXPECT_EQ(sheet.previewLabel.maximumNumberOfLines, 4);
    EXPECT_EQ(sheet.previewLabel.lineBreakMode, SheetLineBreak::truncatingTail);
    // While the item loads, Return does nothing.
    EXPECT_FALSE(m_controller->sheet().performKeyEquivalent("\r"));
    // The provider's answer must not outlive the main loop it resumes.
    EXPECT_TRUE(runUntilStatusIsNot(preparing));
}

TEST_F(ShareViewControllerTest, LoadsSendsFailsAndSendsTheSamePayloadAgain) {
    auto provider = textProvider("hello");
    start(provider);
    // The loading task's first step runs only once the main loop runs.
    EXPECT_TRUE(provider->requests().empty());
    // Every change of the sheet is seen with the state it belongs to.
    std::vector<std::pair<ShareState, std::string>> seen;
    // Stores an entry when the status text differs from the previous one, so several notifications
    // within one step collapse into one. The observer is added after start, which is why the
    // preparing status is missing from the expected list.
    m_controller->sheet().addObserver([&] {
        const auto& status = m_controller->sheet().statusLabel.stringValue();
        if (seen.empty() || seen.back().second != status) {
            seen.emplace_back(m_controller->state(), status);
        }
    });
    EXPECT_EQ(m_controller->state(), ShareState::preparing);
    ASSERT_TRUE(runUntilStatusIsNot(preparing));
    EXPECT_EQ(shown(), (Shown{ready, "hello", true, true, false, true}));
    EXPECT_EQ(m_controller->state(), ShareState::ready);

    // Return counts as handled because Send is enabled now. The sheet has to show the sending
    // state straight after the key press, before the main loop has run the publishing task.
    ASSERT_TRUE(m_controller->sheet().performKeyEquivalent("\r"));
    EXPECT_EQ(shown(), (Shown{sending, "hello", false, false, true, true}));
    EXPECT_EQ(m_controller->state(), ShareState::sending);
    EXPECT_FALSE(m_controller->sheet().performKeyEquivalent("\x1b"));  // Cancel is disabled
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));

    m_publisher.finish(std::make_exception_ptr(ShareError::timedOut()));
    ASSERT_TRUE(runUntilStatusIsNot(sending));
    EXPECT_EQ(shown(), (Shown{failed, "The relay did not acknowledge this item in time.", true,
                              true, false, true}));
    EXPECT_EQ(m_controller->state(), ShareState::sendFailed);
    // A failed send must leave the request open, otherwise the host could close the sheet before
    // the user tries again.
    EXPECT_FALSE(m_context->outcome());

    // Sending again changes the status but not the preview line, so the error text of the first
    // attempt stays visible during the second.
    m_controller->sheet().sendButton.performClick();
    EXPECT_EQ(shown(), (Shown{sending, "The relay did not acknowledge this item in time.", false,
                              false, true, true}));
    // finish cleared the first resumption, so this waits for the second call of the publisher.
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    m_publisher.finish();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_context->outcome().has_value(); }));
    EXPECT_EQ(m_context->outcome()->kind, ExtensionContext::Outcome::Kind::completed);
    EXPECT_TRUE(m_context->outcome()->returnedItems.empty());
    // The sheet keeps showing the send while the host closes it; the state says it is done.
    EXPECT_EQ(shown(), (Shown{sending, "The relay did not acknowledge this item in time.", false,
                              false, true, true}));
    EXPECT_EQ(m_controller->state(), ShareState::completed);
    using Seen = std::pair<ShareState, std::string>;
    // Pairing state and text shows that the state is already the new one when observers hear of
    // the new text. Completion adds no entry because it leaves the text alone.
    EXPECT_EQ(seen, (std::vector<Seen>{{ShareState::ready, ready},
                                       {ShareState::sending, sending},
                                       {ShareState::sendFailed, failed},
                                       {ShareState::sending, sending}}));

    // Stops here on a wrong count, since the next two lines index into the vector.
    ASSERT_EQ(m_publisher.published().size(), 2u);
    EXPECT_EQ(m_publisher.published()[0], *m_controller->payload());
    EXPECT_EQ(m_publisher.published()[1], *m_controller->payload());
    EXPECT_EQ(m_controller->payload()->text, "hello");
}

// The sheet counts in the item's bytes (here 2000 bytes of text) the share of the encrypted
// message that is written.
TEST_F(ShareViewControllerTest, UploadProgressShowsTheItemsShareOnlyWhileTheEnvelopeIsWritten) {
    const std::string text(2000, 'h');
    startLoaded(textProvider(text));
    // A reference to the live member, so each later check reads what the sheet holds at that
    // moment.
    const auto& progress = m_controller->sheet().uploadProgress;
    m_controller->sendTapped();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    // Until the first report there is no progress at all, which is different from zero progress.
    EXPECT_FALSE(progress.value());

    int changes = 0;
    m_controller->sheet().addObserver([&] { ++changes; });
    m_publisher.report({0, 3000});
    EXPECT_EQ(progress.value(), (UploadProgress{0, 2000}));
    // The reported numbers count the encrypted message, the sheet counts the item: 1200 of 3000
    // bytes is two fifths, and two fifths of 2000 is 800.
    m_publisher.report({1200, 3000});
    EXPECT_EQ(progress.value(), (UploadProgress{800, 2000}));
    // Two reports gave exactly two notifications, so a report does not redraw the sheet several
    // times.
    EXPECT_EQ(changes, 2);
    // The rest of the sheet stays as Send left it.
    EXPECT_EQ(shown(), (Shown{sending, text, false, false, true, true}));

    // All written: the spinner alone stands for the wait for the acknowledgement.
    m_publisher.report({3000, 3000});
    EXPECT_FALSE(progress.value());
    EXPECT_EQ(shown(), (Shown{sending, text, false, false, true, true}));

    m_publisher.finish();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_context->outcome().has_value(); }));
    EXPECT_FALSE(progress.value());
}

TEST_F(ShareViewControllerTest, AFailedSendClearsItsProgressAndLateReportsAreDropped) {
    startLoaded(textProvider("hello"));
    const auto& progress = m_controller->sheet().uploadProgress;
    m_controller->sendTapped();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    m_publisher.report({500, 3000});
    ASSERT_TRUE(progress.value());

    m_publisher.finish(std::make_exception_ptr(ShareError::timedOut()));
    ASSERT_TRUE(runUntilStatusIsNot(sending));
    EXPECT_FALSE(progress.value());
    EXPECT_EQ(shown().status, failed);

    // A report of the failed send that comes late changes nothing, then or during the next.
    const UploadProgressHandler firstSend = m_publisher.handlers().front();
    // The handler was copied out of the publisher because the next send appends to that vector,
    // which may move its elements and leave a reference dangling.
    firstSend({2000, 3000});
    EXPECT_FALSE(progress.value());
    m_controller->sendTapped();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    // The controller is in the sending state again here, so checking the state alone would let
    // this report through. A handler has to be tied to the send it was made for.
    firstSend({2500, 3000});
    EXPECT_FALSE(progress.value());
    m_publisher.report({1500, 3000});
    // The text has 5 bytes and half of the message is written: 5 × 1500 / 3000 is 2.5, rounded
    // down to 2.
    EXPECT_EQ(progress.value(), (UploadProgress{2, 5}));
    m_publisher.finish(std::make_exception_ptr(ShareError::relay("gone")));
    ASSERT_TRUE(runUntilStatusIsNot(sending));
    EXPECT_FALSE(progress.value());
}

TEST_F(ShareViewControllerTest, TasksStartOnlyOnceTheirCallerHasReturned) {
    start(textProvider("x"));
    ASSERT_TRUE(runUntilStatusIsNot(preparing));
    m_controller->sendTapped();
    // The sheet already says so, and nothing of publishing has run yet, so a publish that
    // fails at once cannot hide the sending state from whoever watches the sheet.
    EXPECT_EQ(shown().status, sending);
    // Publishing needs a turn of the main loop, and none has run since sendTapped.
    EXPECT_TRUE(m_publisher.published().empty());
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    m_publisher.finish();
    // Lets the resumed send run to its end before the fixture is taken down.
    runReady(m_main);
}

TEST_F(ShareViewControllerTest, AFailedLoadLeavesOnlyCancel) {
    start(nullptr);
    ASSERT_TRUE(runUntilStatusIsNot(preparing));
    EXPECT_EQ(shown(), (Shown{failed, "Quintarrow cannot send this shared item.", false, true,
                              false, false}));
    EXPECT_EQ(m_controller->state(), ShareState::loadFailed);

    // Send without a payload changes nothing at all.
    int changes = 0;
    m_controller->sheet().addObserver([&] { ++changes; });
    // Calls the entry point directly, because a click or key press would already stop at the
    // disabled button. The controller has to check for the payload itself.
    m_controller->sendTapped();
    runReady(m_main);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(m_publisher.published().empty());

    // Cancelling takes effect within the call; the outcome is there without running the main loop.
    ASSERT_TRUE(m_controller->sheet().performKeyEquivalent("\x1b"));
    ASSERT_TRUE(m_context->outcome());
    EXPECT_EQ(m_context->outcome()->kind, ExtensionContext::Outcome::Kind::cancelled);
}

TEST_F(ShareViewControllerTest, ChecksTheSizeAgainstTheConfiguredLimit) {
    struct Case {
        std::optional<boost::json::value> limit;
        std::string text;
        bool passes;
    };
    // The limit is inclusive and fractions are cut off: 1000.9 becomes 1000, so 1000 bytes pass
    // and 1001 do not. A stored true counts as 1. With -1 even an empty text is refused, since 0
    // bytes are more than -1.
    const Case cases[] = {
        {boost::json::value(10), "0123456789", true},
        {boost::json::value(10), "0123456789A", false},
        {boost::json::value(1000.9), std::string(1000, 'a'), true},
        {boost::json::value(1000.9), std::string(1001, 'a'), false},
        {boost::json::value(0), "", true},
        {boost::json::value(0), "a", false},
        {boost::json::value(-1), "", false},
        {boost::json::value(true), "a", true},
        {boost::json::value(true), "ab", false},
        {boost::json::value("5"), "0123456789", true},  // a string falls back to 25 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text.size() << " bytes, limit "
                                        << (c.limit ? boost::json::serialize(*c.limit) : "none"));
        // Written before the controller for this case is created, so its load sees the new limit.
        setLimit(c.limit);
        startLoaded(textProvider(c.text));
        if (c.passes) {
            // An empty text is still a valid payload and can be sent; it merely has no words to
            // preview, so the generic label appears.
            EXPECT_EQ(shown(), (Shown{ready, c.text.empty() ? "Clipboard item" : c.text, true, true,
                                      false, true}));
        } else {
            EXPECT_EQ(shown(),
                      (Shown{failed, "The shared item exceeds this clipboard’s total size limit.",
                             false, true, false, false}));
        }
    }
}

TEST_F(ShareViewControllerTest, ConfiguredLimitFallsBackForAnythingButANumber) {
    // 25 × 1024 × 1024 bytes.
    constexpr std::int64_t fallback = 26'214'400;
    // Asks again on each call, so a value stored between two calls is picked up.
    const auto limit = [] {
        return ShareViewController::configuredLimit("maxClipboardBytes", fallback);
    };
    EXPECT_EQ(limit(), fallback);  // the suite does not exist

    setLimit(boost::json::value(7));
    // The suite exists now but lacks this key, so the caller's own default of 3 comes back.
    EXPECT_EQ(ShareViewController::configuredLimit("otherKey", 3), 3);

    struct Case {
        boost::json::value stored;
        std::int64_t expected;
    };
    // Fractions are cut towards zero, so -5.7 gives -5 and not -6. Numbers above the signed 64-bit
    // range, such as 18 × 10^18, stop at its maximum instead of wrapping to a negative limit.
    // Null, strings, arrays and objects give the fallback.
    const Case cases[] = {
        {boost::json::value(1000.9), 1000},
        {boost::json::value(-5.7), -5},
        {boost::json::value(0), 0},
        {boost::json::value(-1), -1},
        {boost::json::value(true), 1},
        {boost::json::value(false), 0},
        {boost::json::value(std::uint64_t{18'000'000'000'000'000'000u}),
         std::numeric_limits<std::int64_t>::max()},
        {boost::json::value(1e300), std::numeric_limits<std::int64_t>::max()},
        {boost::json::value("1000"), fallback},
        {boost::json::value(nullptr), fallback},
        {boost::json::array{1}, fallback},
        {boost::json::object{{"a", 1}}, fallback},
    };
    for (const Case& c : cases) {
        setLimit(c.stored);
        EXPECT_EQ(limit(), c.expected) << boost::json::serialize(c.stored);
    }

    // A suite that cannot be read is a suite that cannot be opened.
    std::ofstream(PreferenceSuite::path(AppGroupIdentifier), std::ios::trunc) << "not json";
    EXPECT_EQ(limit(), fallback);
}

TEST_F(ShareViewControllerTest, PreviewRules) {
    // Fields that the given function leaves alone stay unset, so each case shows which of the set
    // fields wins.
    const auto payload = [](auto fill) {
        ClipboardPayload made;
        fill(made);
        return made;
    };
    struct Case {
        ClipboardPayload payload;
        std::string expected;
    };
    // The cases fix an order of preference. Text that is not empty beats HTML, an empty text is
    // passed over, file names beat a PNG, and a PNG beats HTML. RTF or a transfer alone has no
    // label of its own.
    const Case cases[] = {
        {payload([](auto& p) {
             p.text = "words";
             p.html = "<b>words</b>";
         }),
         "words"},
        {payload([](auto& p) {
             p.text = "";
             p.html = "<b>x</b>";
         }),
         "Rich text"},
        {payload([](auto& p) { p.text = ""; }), "Clipboard item"},
        {payload([](auto& p) {
             p.bookmark = ClipboardBookmark{"example.com", "https://e.x/"};
         }),
         "https://e.x/"},
        {payload([](auto& p) {
             // An empty address is shown as it is; neither the title nor the generic label steps
             // in.
             p.bookmark = ClipboardBookmark{"title", ""};
         }),
         ""},
        {payload([](auto& p) {
             // With several files the first one's name is shown, even though a PNG is set too.
             p.files =
                 std::vector<PortableClipboardEntry>{PortableClipboardEntry::file("a.txt", "", 0),
                                                     PortableClipboardEntry::file("b.txt", "", 0)};
             p.png = "";
         }),
         "a.txt"},
        {payload([](auto& p) { p.files = std::vector<PortableClipboardEntry>{}; }), "File"},
        {payload([](auto& p) {
             p.png = "AAAA";
             p.html = "<b>x</b>";
         }),
         "PNG image"},
        {payload([](auto& p) { p.rtf = "{\\rtf1}"; }), "Clipboard item"},
        {payload([](auto& p) { p.transfer = ClipboardTransfer{"{}"}; }), "Clipboard item"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShareViewController::preview(c.payload), c.expected);
}

TEST_F(ShareViewControllerTest, CancelWhileLoadingCancelsButTheLoadStillFinishes) {
    auto provider =
        std::make_shared<test::ScriptedItemProvider>(std::vector<std::string>{"public.plain-text"});
    // The provider holds its answer back until release() sets the promise, which keeps the load
    // unfinished for as long as the test needs.
    provider->onItem("public.plain-text",
                     {.item = std::string("late"), .release = m_release.get_future().share()});
    start(provider);
    // Waits until the provider has been asked, so Cancel arrives in the middle of a load and not
    // before it.
    ASSERT_TRUE(test::runUntil(m_main, [&] { return !provider->requests().empty(); }));

    int changes = 0;
    m_controller->sheet().addObserver([&] { ++changes; });
    ASSERT_TRUE(m_controller->sheet().performKeyEquivalent("\x1b"));
    ASSERT_TRUE(m_context->outcome());
    EXPECT_EQ(m_context->outcome()->kind, ExtensionContext::Outcome::Kind::cancelled);
    ASSERT_TRUE(m_context->outcome()->error);
    EXPECT_EQ(m_context->outcome()->error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(m_context->outcome()->error->code(), 3072);
    // Cancelling ends the request but leaves the sheet untouched.
    EXPECT_EQ(changes, 0);

    release();
    ASSERT_TRUE(runUntilStatusIsNot(preparing));
    EXPECT_EQ(shown(), (Shown{ready, "late", true, true, false, true}));
}

TEST_F(ShareViewControllerTest, CancelAfterAFailedSendCancels) {
    startLoaded(textProvider("x"));
    m_controller->sendTapped();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    m_publisher.finish(std::make_exception_ptr(ShareError::relay("")));
    ASSERT_TRUE(runUntilStatusIsNot(sending));
    // The error text replaces the preview even when it is empty; the item's own "x" must not
    // remain under the failed status.
    EXPECT_EQ(shown(), (Shown{failed, "", true, true, false, true}));
    m_controller->cancelTapped();
    ASSERT_TRUE(m_context->outcome());
    EXPECT_EQ(m_context->outcome()->kind, ExtensionContext::Outcome::Kind::cancelled);
}

TEST_F(ShareViewControllerTest, WithoutARequestSendAndCancelEndNothing) {
    // Without a context there is no item to look at, and the load ends like one without
    // attachments.
    start(nullptr, false);
    ASSERT_TRUE(runUntilStatusIsNot(preparing));
    EXPECT_EQ(shown(), (Shown{failed, "Quintarrow cannot send this shared item.", false, true,
                              false, false}));
    m_controller->cancelTapped();
    EXPECT_EQ(shown(), (Shown{failed, "Quintarrow cannot send this shared item.", false, true,
                              false, false}));
}

TEST_F(ShareViewControllerTest, ASuccessfulSendWithoutARequestChangesNothingMore) {
    startLoaded(textProvider("x"));
    const std::shared_ptr<ExtensionContext> request = m_context;
    // Taken away after loading, so the payload is there but nobody is left to be told of the
    // result. The local pointer keeps the request at hand to show that it received no outcome.
    m_controller->setExtensionContext(nullptr);
    m_controller->sendTapped();
    ASSERT_TRUE(test::runUntil(m_main, [&] { return m_publisher.pending(); }));
    m_publisher.finish();
    runReady(m_main);
    // With no request to complete, the sheet stays in its sending look after the publisher has
    // succeeded.
    EXPECT_EQ(shown(), (Shown{sending, "x", false, false, true, true}));
    EXPECT_FALSE(request->outcome());
}

TEST(ShareViewControllerDeathTest, EntryPointsStopTheProgramOffTheMainThread) {
    // This style runs the test program anew for the dying statement instead of continuing in a
    // bare fork, which matters in a process that has started other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boost::asio::io_context main;
    // The publisher can be null because the thread check ends the program before anything is sent.
    const auto controller = ShareViewController::create(main.get_executor(), nullptr);
    EXPECT_DEATH(std::thread([&] { controller->sendTapped(); }).join(),
                 "ShareViewController::sendTapped must be called on the main thread");
    EXPECT_DEATH(std::thread([&] { controller->cancelTapped(); }).join(),
                 "ShareViewController::cancelTapped must be called on the main thread");
}

}  // namespace
}  // namespace quintarrow
