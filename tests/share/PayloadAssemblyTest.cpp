#include <gtest/gtest.h>

#include <fstream>

#include "platform/FileUrl.h"
#include "platform/MainThread.h"
#include "platform/PlatformError.h"
#include "protocol/Base64Url.h"
#include "settings/ShareError.h"
#include "share/PayloadAssembly.h"
#include "share/SharedFile.h"
#include "support/MainLoop.h"
#include "support/ScriptedItemProvider.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using Provider = test::ScriptedItemProvider;

ClipboardPayload textPayload(std::optional<std::string> text, std::optional<std::string> html) {
    ClipboardPayload payload;
    payload.text = std::move(text);
    payload.html = std::move(html);
    return payload;
}

ClipboardPayload linkPayload(const std::string& text, const std::string& title) {
    ClipboardPayload payload;
    payload.text = text;
    payload.bookmark = ClipboardBookmark{title, text};
    return payload;
}

class PayloadAssemblyTest : public testing::Test {
protected:
    std::shared_ptr<Provider> provider(std::vector<std::string> types,
                                       std::optional<std::string> suggestedName = std::nullopt) {
        auto made = std::make_shared<Provider>(std::move(types), std::move(suggestedName));
        m_providers.push_back(made);
        return made;
    }

    static std::vector<InputItem> single(std::shared_ptr<ItemProvider> attachment) {
        return {ExtensionItem{std::vector<std::shared_ptr<ItemProvider>>{std::move(attachment)}}};
    }

    ClipboardPayload assemble(std::vector<InputItem> items) {
        return assemble(std::make_shared<ExtensionContext>(std::move(items)));
    }

    ClipboardPayload assemble(std::shared_ptr<ExtensionContext> context) {
        return test::runTask(main,
                             [](std::shared_ptr<ExtensionContext> request)
                                 -> boost::asio::awaitable<ClipboardPayload> {
                                 ClipboardPayload payload =
                                     co_await makePayload(request, backgroundExecutor());
                                 EXPECT_TRUE(isMainThread());
                                 co_return payload;
                             }(std::move(context)));
    }

    std::exception_ptr failure(std::vector<InputItem> items) {
        return failure(std::make_shared<ExtensionContext>(std::move(items)));
    }

    std::exception_ptr failure(std::shared_ptr<ExtensionContext> context) {
        try {
            assemble(std::move(context));
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "the assembly did not fail";
        return nullptr;
    }

    static std::optional<ShareError::Kind> kindOf(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const ShareError& shareError) {
            return shareError.kind();
        } catch (...) {
            return std::nullopt;
        }
    }

    void TearDown() override {
        for (const auto& made : m_providers) {
            EXPECT_TRUE(made->requestsCameFromMainThread());
            EXPECT_TRUE(made->completionsRanOffMainThread());
        }
    }

    boost::asio::io_context main;
    test::TemporaryFolder folder;

private:
    std::vector<std::shared_ptr<Provider>> m_providers;
};

TEST_F(PayloadAssemblyTest, RequestsWithoutAUsableAttachmentAreUnsupported) {
    auto untouched = provider({"public.plain-text"});
    untouched->onItem("public.plain-text", {.item = std::string("never looked at")});
    using Attachments = std::vector<std::shared_ptr<ItemProvider>>;

    EXPECT_EQ(kindOf(failure(std::shared_ptr<ExtensionContext>())),
              ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure(std::vector<InputItem>{})), ShareError::Kind::unsupportedContent);
    EXPECT_EQ(
        kindOf(failure({ForeignInputItem{"a string"}, ExtensionItem{Attachments{untouched}}})),
        ShareError::Kind::unsupportedContent);
    EXPECT_EQ(kindOf(failure({ExtensionItem{}, ExtensionItem{Attachments{untouched}}})),
              ShareError::Kind::unsupportedContent);
    EXPECT_EQ(
        kindOf(failure({ExtensionItem{Attachments{}}, ExtensionItem{Attachments{untouched}}})),
        ShareError::Kind::unsupportedContent);
    EXPECT_TRUE(untouched->requests().empty());
}

TEST_F(PayloadAssemblyTest, OnlyTheFirstAttachmentCounts) {
    auto image = provider({"public.png"});
    image->onData("public.png", {.bytes = ByteBuffer{1, 2, 3}});
    auto text = provider({"public.plain-text"});
    text->onItem("public.plain-text", {.item = std::string("second")});
    ClipboardPayload expected;
    expected.png = base64url(ByteBuffer{1, 2, 3});
    EXPECT_EQ(assemble({ExtensionItem{std::vector<std::shared_ptr<ItemProvider>>{image, text}}}),
              expected);
    EXPECT_TRUE(text->requests().empty());
}

TEST_F(PayloadAssemblyTest, Links) {
    struct Case {
        const char* url;
        const char* title;
    };
    const Case cases[] = {
        {"https://example.com/a?b#c", "example.com"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"https://[::1]:8443/x", "::1"},
        // Titled by the whole name, not by the IPv4-looking start the URL parser reads.
        {"http://192.168.0.1.example.com/", "192.168.0.1.example.com"},
        {"https://127.0.0.1.evil.example:9999/x", "127.0.0.1.evil.example"},
    };
    for (const Case& c : cases) {
        // A link that is also offered as text is sent as a link; its text is never loaded.
        auto p = provider({"public.url", "public.plain-text"});
        p->onItem("public.url", {.item = boost::urls::url(c.url)});
        p->onItem("public.plain-text", {.item = std::string("text")});
        EXPECT_EQ(assemble(single(p)), linkPayload(c.url, c.title)) << c.url;
        EXPECT_EQ(p->requests(), std::vector<std::string>{"item public.url"});
    }
}

TEST_F(PayloadAssemblyTest, AURLWithoutSchemeIsUnsupportedEvenWithTextOffered) {
    auto p = provider({"public.url", "public.plain-text"});
    p->onItem("public.url", {.item = boost::urls::url("example.com/page")});
    p->onItem("public.plain-text", {.item = std::string("text")});
    EXPECT_EQ(kindOf(failure(single(p))), ShareError::Kind::unsupportedContent);
    EXPECT_EQ(p->requests(), std::vector<std::string>{"item public.url"});
}

TEST_F(PayloadAssemblyTest, AFileURLIsReadAsAFileUnderTheSuggestedName) {
    const std::filesystem::path path = folder.path() / "report.txt";
    std::ofstream(path) << "abc";
    auto p = provider({"public.file-url", "public.plain-text"}, std::string("con.txt"));
    p->onItem("public.url", {.item = fileURL(path)});
    ClipboardPayload expected;
    expected.files =
        std::vector<PortableClipboardEntry>{PortableClipboardEntry::file("_con.txt", "YWJj", 3)};
    EXPECT_EQ(assemble(single(p)), expected);

    auto missing = provider({"public.file-url"});
    missing->onItem("public.url", {.item = fileURL(folder.path() / "gone")});
    EXPECT_EQ(kindOf(failure(single(missing))), ShareError::Kind::invalidFile);
}

TEST_F(PayloadAssemblyTest, AURLThatFailsToLoadFallsThroughToTheNextKind) {
    auto p = provider({"public.url", "public.plain-text"});
    p->onItem("public.url", {.item = std::string("https://spelled.example")});
    p->onItem("public.plain-text", {.item = std::string("plain")});
    EXPECT_EQ(assemble(single(p)), textPayload("plain", std::nullopt));
    EXPECT_EQ(p->requests(),
              (std::vector<std::string>{"item public.url", "item public.plain-text"}));
}

TEST_F(PayloadAssemblyTest, HtmlWithAndWithoutItsPlainText) {
    auto both = provider({"public.html", "public.plain-text"});
    both->onItem("public.html", {.item = std::string("<b>hi</b>")});
    both->onItem("public.plain-text", {.item = std::string("hi")});
    EXPECT_EQ(assemble(single(both)), textPayload("hi", "<b>hi</b>"));

    auto failedText = provider({"public.html", "public.plain-text"});
    failedText->onItem("public.html", {.item = std::string("<b>hi</b>")});
    failedText->onItem("public.plain-text",
                       {.error = std::make_exception_ptr(PlatformError("domain", 1, "no text"))});
    EXPECT_EQ(assemble(single(failedText)), textPayload(std::nullopt, "<b>hi</b>"));

    auto alone = provider({"public.html"});
    alone->onItem("public.html", {.item = AttributedString{"<i>x</i>"}});
    EXPECT_EQ(assemble(single(alone)), textPayload(std::nullopt, "<i>x</i>"));
    EXPECT_EQ(alone->requests(), std::vector<std::string>{"item public.html"});
}

TEST_F(PayloadAssemblyTest, HtmlThatFailsToLoadFallsThroughToPlainText) {
    auto p = provider({"public.html", "public.plain-text"});
    p->onItem("public.html", {.bytes = ByteBuffer{1}});
    p->onItem("public.plain-text", {.item = std::string("")});
    EXPECT_EQ(assemble(single(p)), textPayload("", std::nullopt));
}

TEST_F(PayloadAssemblyTest, AFailedPlainTextEndsTheAssemblyWithItsError) {
    const auto error = std::make_exception_ptr(PlatformError("domain", 7, "Text unavailable."));
    auto p = provider({"public.plain-text", "public.jpeg"});
    p->onItem("public.plain-text", {.error = error});
    EXPECT_EQ(failure(single(p)), error);
    EXPECT_EQ(p->requests(), std::vector<std::string>{"item public.plain-text"});
}

TEST_F(PayloadAssemblyTest, PngImagesUpToTheCap) {
    auto empty = provider({"public.png"});
    empty->onData("public.png", {.bytes = ByteBuffer{}});
    ClipboardPayload expected;
    expected.png = "";
    EXPECT_EQ(assemble(single(empty)), expected);

    auto exact = provider({"public.png"});
    exact->onData("public.png", {.bytes = ByteBuffer(manualTransferLimit, 0)});
    EXPECT_EQ(assemble(single(exact)).png->size(), (manualTransferLimit * 4 + 2) / 3);

    auto over = provider({"public.png"});
    over->onData("public.png", {.bytes = ByteBuffer(manualTransferLimit + 1, 0)});
    EXPECT_EQ(kindOf(failure(single(over))), ShareError::Kind::invalidFile);

    const auto error = std::make_exception_ptr(PlatformError("domain", 2, "No image."));
    auto failed = provider({"public.png"});
    failed->onData("public.png", {.error = error});
    EXPECT_EQ(failure(single(failed)), error);
}

TEST_F(PayloadAssemblyTest, OtherContentIsSentAsAFileOfTheFirstSpecificType) {
    struct Case {
        std::vector<std::string> registered;
        std::string chosen;
    };
    const Case cases[] = {
        {{"public.data", "public.jpeg"}, "public.jpeg"},
        {{"public.item", "public.data"}, "public.item"},
        {{"public.item", "public.rtf", "public.jpeg"}, "public.rtf"},
        {{"com.example.custom"}, "com.example.custom"},
    };
    const std::filesystem::path path = folder.path() / "picture.jpg";
    std::ofstream(path) << "jpg";
    for (const Case& c : cases) {
        auto p = provider(c.registered);
        p->onFile(c.chosen, {.file = fileURL(path)});
        const ClipboardPayload payload = assemble(single(p));
        ASSERT_TRUE(payload.files) << c.chosen;
        EXPECT_EQ(payload.files->front().name, "picture.jpg");
        EXPECT_EQ(p->requests().back(), "file " + c.chosen);
    }

    auto nothing = provider({});
    EXPECT_EQ(kindOf(failure(single(nothing))), ShareError::Kind::unsupportedContent);
    EXPECT_TRUE(nothing->requests().empty());

    auto failed = provider({"public.jpeg"});
    failed->onFile("public.jpeg", {});
    EXPECT_EQ(kindOf(failure(single(failed))), ShareError::Kind::invalidFile);
}

TEST_F(PayloadAssemblyTest, EveryPayloadHasVersionOneAndNeitherRtfNorTransfer) {
    auto p = provider({"public.plain-text"});
    p->onItem("public.plain-text", {.item = std::string("x")});
    const ClipboardPayload payload = assemble(single(p));
    EXPECT_EQ(payload.version, 1);
    EXPECT_FALSE(payload.rtf);
    EXPECT_FALSE(payload.transfer);
}

}  // namespace
}  // namespace quintarrow
