/*
 * Checks the coroutines that ask an item provider for a URL, text, data or a file and turn its
 * callback into a value or an exception. A test scripts the provider's answer for each type, then
 * drives the load on a local main loop through run, or through failure when it should throw.
 * Requests must leave from the main thread and completions arrive off it, yet the result must be
 * back on the main thread.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/FileUrl.h"
#include "platform/MainThread.h"
#include "platform/PlatformError.h"
#include "settings/ShareError.h"
#include "share/ItemLoading.h"
#include "support/MainLoop.h"
#include "support/ScriptedItemProvider.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using Answer = test::ScriptedItemProvider::Answer;

// The stream creates the file and closes at once, since resize_file needs an existing one. Setting
// the length avoids building a buffer of that size just to write it.
void makeFile(const std::filesystem::path& path, std::size_t size) {
    std::ofstream{path};
    std::filesystem::resize_file(path, size);
}

class ItemLoadingTest : public testing::Test {
protected:
    // Runs a load on the main loop and checks that it came back to the main thread.
    template <typename T>
    T run(boost::asio::awaitable<T> load) {
        return test::runTask(main,
                             [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<T> {
                                 // The load comes in as a parameter and not as a capture, so the
                                 // coroutine frame owns it and does not depend on the lambda
                                 // object staying alive.
                                 T value = co_await std::move(inner);
                                 // Reached only when the load gives a value; a load that throws
                                 // passes this check by.
                                 EXPECT_TRUE(isMainThread());
                                 co_return value;
                             }(std::move(load)));
    }

    // Hands back the exception itself, so a test can compare it with the one the provider
    // delivered or ask for its kind.
    template <typename T>
    std::exception_ptr failure(boost::asio::awaitable<T> load) {
        try {
            run(std::move(load));
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "the load did not fail";
        return nullptr;
    }

    static ShareError::Kind kindOf(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ShareError& shareError) {
            return shareError.kind();
        } catch (...) {
        }
        ADD_FAILURE() << "not a ShareError";
        // No test here expects this kind, so the caller's comparison fails as well as the check
        // above.
        return ShareError::Kind::relay;
    }

    std::shared_ptr<test::ScriptedItemProvider> provider(
        std::optional<std::string> suggestedName = std::nullopt) {
        auto made = std::make_shared<test::ScriptedItemProvider>(
            std::vector<std::string>{"public.data"}, std::move(suggestedName));
        // Each provider is remembered so that TearDown can check its threads without the test
        // asking for it.
        m_providers.push_back(made);
        return made;
    }

    // Runs after each test body, when the loads are over and the providers have recorded which
    // threads were used.
    void TearDown() override {
        for (const auto& made : m_providers) {
            EXPECT_TRUE(made->requestsCameFromMainThread());
            EXPECT_TRUE(made->completionsRanOffMainThread());
        }
    }

    boost::asio::io_context main;
    test::TemporaryFolder folder;

private:
    std::vector<std::shared_ptr<test::ScriptedItemProvider>> m_providers;
};

TEST_F(ItemLoadingTest, AnErrorDeliveredWithAValueWinsUnchanged) {
    const auto error = std::make_exception_ptr(
        PlatformError("NSItemProviderErrorDomain", -1000, "The provider gave up."));
    const std::string path = (folder.path() / "f").string();
    // The file really exists, so the file load can fail only because of the error delivered with
    // it.
    std::ofstream(path) << "x";

    auto p = provider();
    p->onItem("public.url", {.item = boost::urls::url("https://example.com"), .error = error});
    p->onItem("public.plain-text", {.item = std::string("text"), .error = error});
    p->onData("public.png", {.bytes = ByteBuffer{1}, .error = error});
    p->onFile("public.jpeg", {.file = fileURL(path), .error = error});

    // Elements of a braced list are evaluated from left to right, which makes the order of
    // requests checked below certain.
    for (std::exception_ptr failed :
         {failure(loadURL(p)), failure(loadText(p, "public.plain-text")),
          failure(loadData(p, "public.png")), failure(loadFile(p, "public.jpeg"))}) {
        // Equal pointers mean the same exception object, so the load may not wrap or translate the
        // provider's error.
        EXPECT_EQ(failed, error);
        try {
            std::rethrow_exception(failed);
        } catch (const PlatformError& platformError) {
            EXPECT_EQ(platformError.localizedDescription(), "The provider gave up.");
        }
    }
    EXPECT_EQ(p->requests(), (std::vector<std::string>{"item public.url", "item public.plain-text",
                                                       "data public.png", "file public.jpeg"}));
}

TEST_F(ItemLoadingTest, LoadURLAcceptsOnlyAURLObject) {
    auto p = provider();
    p->onItem("public.url", {.item = boost::urls::url("https://example.com/a?b")});
    EXPECT_EQ(run(loadURL(p)).buffer(), "https://example.com/a?b");

    // Text that spells a URL is still not a URL object, and the load does not parse it.
    auto spelled = provider();
    spelled->onItem("public.url", {.item = std::string("https://example.com")});
    EXPECT_EQ(kindOf(failure(loadURL(spelled))), ShareError::Kind::unsupportedContent);

    // Neither a value nor an error was delivered; that too must end as a failure.
    auto nothing = provider();
    nothing->onItem("public.url", {});
    EXPECT_EQ(kindOf(failure(loadURL(nothing))), ShareError::Kind::unsupportedContent);
}

TEST_F(ItemLoadingTest, LoadTextAcceptsStringsAndAttributedStringsOnly) {
    auto p = provider();
    // Empty text is a valid answer, and attributed text is reduced to its characters. Bytes and
    // URL objects are refused even under a text type.
    p->onItem("public.plain-text", {.item = std::string("")});
    p->onItem("public.rtf", {.item = AttributedString{"bold words"}});
    p->onItem("public.html", {.item = ByteBuffer{'<', 'b', '>'}});
    p->onItem("public.text", {.item = boost::urls::url("https://example.com")});
    EXPECT_EQ(run(loadText(p, "public.plain-text")), "");
    EXPECT_EQ(run(loadText(p, "public.rtf")), "bold words");
    EXPECT_EQ(kindOf(failure(loadText(p, "public.html"))), ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure(loadText(p, "public.text"))), ShareError::Kind::unsupportedContent);
}

TEST_F(ItemLoadingTest, LoadDataPassesAnyBufferEmptyIncluded) {
    auto p = provider();
    // An empty buffer is a result, while an answer without a buffer, as for public.tiff, is a
    // failure.
    p->onData("public.png", {.bytes = ByteBuffer{}});
    p->onData("public.jpeg", {.bytes = ByteBuffer{0, 1, 2}});
    p->onData("public.tiff", {});
    EXPECT_EQ(run(loadData(p, "public.png")), ByteBuffer{});
    EXPECT_EQ(run(loadData(p, "public.jpeg")), (ByteBuffer{0, 1, 2}));
    EXPECT_EQ(kindOf(failure(loadData(p, "public.tiff"))), ShareError::Kind::unsupportedContent);
}

TEST_F(ItemLoadingTest, LoadFileReadsTheDeliveredFileBeforeTheProviderRemovesIt) {
    const std::filesystem::path exact = folder.path() / "exact size.bin";
    const std::filesystem::path over = folder.path() / "over.bin";
    makeFile(exact, manualTransferLimit);
    makeFile(over, manualTransferLimit + 1);

    // The file is deleted as soon as the completion returns, so the load must have read it by
    // then; reading later, back on the main thread, would find nothing. With no suggested name,
    // the file's own name is used.
    auto unnamed = provider();
    unnamed->onFile("public.data", {.file = fileURL(exact), .afterCompletion = [exact] {
                                        std::filesystem::remove(exact);
                                    }});
    const SharedFile file = run(loadFile(unnamed, "public.data"));
    EXPECT_EQ(file.data.size(), manualTransferLimit);
    EXPECT_EQ(file.name, "exact size.bin");

    // The suggested name is empty here and not absent, so it is kept and over.bin does not take
    // its place.
    auto named = provider(std::string());
    named->onFile("public.data", {.file = fileURL(over)});
    named->onFile("public.item", {});
    EXPECT_EQ(kindOf(failure(loadFile(named, "public.data"))), ShareError::Kind::invalidFile);
    EXPECT_EQ(kindOf(failure(loadFile(named, "public.item"))), ShareError::Kind::invalidFile);

    // The same scripted answer now points to a file within the limit, so the earlier refusal was
    // about its size.
    std::filesystem::resize_file(over, 1);
    EXPECT_EQ(run(loadFile(named, "public.data")).name, "");
}

TEST_F(ItemLoadingTest, ADroppedCompletionEndsTheLoadInsteadOfHanging) {
    auto p = provider();
    // The provider lets go of the completion without calling it, and the waiting load has to
    // notice that. A file load reports this as invalidFile, the other three as unsupportedContent.
    p->onItem("public.url", {.dropped = true});
    p->onItem("public.plain-text", {.dropped = true});
    p->onData("public.png", {.dropped = true});
    p->onFile("public.data", {.dropped = true});
    EXPECT_EQ(kindOf(failure(loadURL(p))), ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure(loadText(p, "public.plain-text"))),
              ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure(loadData(p, "public.png"))), ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure(loadFile(p, "public.data"))), ShareError::Kind::invalidFile);
}

TEST_F(ItemLoadingTest, ASecondCompletionIsIgnored) {
    auto p = provider();
    // The completion is called twice, but a coroutine can be resumed only once for one wait, so
    // the first answer has to settle it.
    p->onItem("public.plain-text", {.item = std::string("first"), .twice = true});
    EXPECT_EQ(run(loadText(p, "public.plain-text")), "first");
    // The ignored second answer must not resume anything later.
    test::runReady(main);
}

}  // namespace
}  // namespace quintarrow
