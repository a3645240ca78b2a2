/*
 * Checks how item providers choose a representation for a requested type and deliver it through a
 * completion handler. Delivery happens on the executor given to the provider, so the tests pass
 * results back to their own thread through promises and block on the futures. The in-memory
 * provider is tested for order, failure and temporary files, the file provider for offering one
 * file both as a URL and as bytes.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>

#include "platform/FileUrl.h"
#include "platform/ItemProvider.h"
#include "platform/MainThread.h"
#include "platform/PlatformError.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

struct ItemResult {
    std::optional<ProvidedItem> item;
    std::exception_ptr error;
    // Starts with the value the test would reject, so a false can only come from the completion.
    bool onMainThread = true;
};

// Turns the asynchronous load into a blocking call. The provider must deliver on another thread: a
// completion queued for the calling thread would never run while that thread waits here.
ItemResult loadItemNow(ItemProvider& provider, const std::string& type) {
    std::promise<ItemResult> promise;
    provider.loadItem(type, [&](std::optional<ProvidedItem> item, std::exception_ptr error) {
        promise.set_value({std::move(item), error, isMainThread()});
    });
    return promise.get_future().get();
}

TEST(InMemoryItemProvider, DeliversTheFirstConformingRepresentationOffTheMainThread) {
    InMemoryItemProvider provider(
        {{"public.html", std::string("<b>x</b>")}, {"public.plain-text", std::string("x")}},
        std::nullopt, backgroundExecutor());
    EXPECT_TRUE(provider.hasItemConformingToTypeIdentifier("public.text"));
    EXPECT_FALSE(provider.hasItemConformingToTypeIdentifier("public.url"));

    // Both HTML and plain text conform to public.text, so the order of the representations decides
    // and the HTML comes back.
    const ItemResult text = loadItemNow(provider, "public.text");
    EXPECT_FALSE(text.onMainThread);
    ASSERT_TRUE(text.item);
    EXPECT_EQ(std::get<std::string>(*text.item), "<b>x</b>");

    const ItemResult missing = loadItemNow(provider, "public.png");
    EXPECT_FALSE(missing.item);
    // A type without a match is reported through the error argument; loadItem itself does not
    // throw.
    EXPECT_THROW(std::rethrow_exception(missing.error), PlatformError);
}

TEST(InMemoryItemProvider, FileRepresentationExistsOnlyDuringTheCompletion) {
    // One thread, so that a handler posted after the delivery runs after its cleanup.
    boost::asio::thread_pool completions(1);
    InMemoryItemProvider provider({{"public.png", ByteBuffer{1, 2, 3}}}, std::nullopt,
                                  completions.get_executor());
    std::promise<std::pair<std::filesystem::path, std::uintmax_t>> promise;
    provider.loadFileRepresentation(
        "public.png", [&](std::optional<boost::urls::url> url, std::exception_ptr error) {
            ASSERT_FALSE(error);
            ASSERT_TRUE(url);
            // Path and size are taken inside the completion because the file may be removed as
            // soon as it returns. Only the copied values leave the handler.
            const std::filesystem::path path = *filePath(*url);
            promise.set_value({path, std::filesystem::file_size(path)});
        });
    const auto [path, size] = promise.get_future().get();
    // The three bytes held in memory were written out in full, to a file whose extension follows
    // from the type public.png.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(path.extension(), ".png");
    std::promise<void> later;
    boost::asio::post(completions, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileItemProvider, OffersTheFileAsFileURLAndAsItsContent) {
    test::TemporaryFolder folder;
    const std::filesystem::path path = folder.path() / "photo 1.png";
    // The temporary stream closes here, so the content is on disk before the provider reads it.
    std::ofstream(path, std::ios::binary) << "PNG";
    FileItemProvider provider(path, "public.png", backgroundExecutor());
    EXPECT_EQ(provider.registeredTypeIdentifiers(),
              (std::vector<std::string>{"public.file-url", "public.png"}));
    EXPECT_EQ(provider.suggestedName(), "photo 1.png");
    EXPECT_TRUE(provider.hasItemConformingToTypeIdentifier("public.url"));

    // The request names the broader public.url, which the registered public.file-url conforms to.
    // The blank in the file name also has to survive the way into the URL and back.
    const ItemResult url = loadItemNow(provider, "public.url");
    ASSERT_TRUE(url.item);
    EXPECT_EQ(filePath(std::get<boost::urls::url>(*url.item)), path);

    std::promise<std::optional<ByteBuffer>> data;
    // Here public.image is matched by the file's own type, public.png, so the bytes are delivered
    // and not the URL.
    provider.loadDataRepresentation("public.image",
                                    [&](std::optional<ByteBuffer> bytes, std::exception_ptr) {
                                        data.set_value(std::move(bytes));
                                    });
    EXPECT_EQ(data.get_future().get(), (ByteBuffer{'P', 'N', 'G'}));
}

}  // namespace
}  // namespace quintarrow
