/*
 * Turns the callback interface of an item provider into coroutines. Each public function gives
 * load() a request; load() suspends the coroutine and hands the request a one-shot resumption,
 * which the provider's completion then resumes with a value or fails with an error. The completion
 * holds its own copy of the resumption, since it can run after the request has returned. Each
 * completion looks at the error before the value, so an error wins when both arrive.
 */
#include "share/ItemLoading.h"

#include <utility>

#include "platform/OneShotResumption.h"
#include "platform/TypeIdentifiers.h"
#include "settings/ShareError.h"

namespace quintarrow {
namespace {

// Serves twice: load() gets it as a function to use when nothing is delivered, and completions
// call it for a delivery of the wrong type.
std::exception_ptr unsupportedContent() {
    return std::make_exception_ptr(ShareError::unsupportedContent());
}

std::exception_ptr invalidFile() { return std::make_exception_ptr(ShareError::invalidFile()); }

/// Issues one request; a request that throws instead of calling its completion fails the load.
template <typename T, typename Request>
boost::asio::awaitable<T> load(std::exception_ptr (*nothingDelivered)(), Request request) {
    // The lambda refers to `request`, which is a by-value parameter and so stays alive in this
    // coroutine's frame while it is suspended.
    co_return co_await suspendUntilResumed<T>(nothingDelivered,
                                              [&](OneShotResumption<T> resumption) {
                                                  try {
                                                      request(resumption);
                                                  } catch (...) {
                                                      // If the request throws after its completion has
                                                      // already resumed the task, this is a second
                                                      // resumption and has no effect.
                                                      resumption.fail(std::current_exception());
                                                  }
                                              });
}

}  // namespace

boost::asio::awaitable<boost::urls::url> loadURL(std::shared_ptr<ItemProvider> provider) {
    co_return co_await load<boost::urls::url>(
        unsupportedContent, [&](OneShotResumption<boost::urls::url> resumption) {
            // The coroutine owns `provider` through its by-value parameter, so the provider
            // outlives the wait even if the caller lets go of it.
            provider->loadItem(
                std::string(TypeIdentifiers::url),
                [resumption](std::optional<ProvidedItem> item, std::exception_ptr error) {
                    if (error) {
                        resumption.fail(error);
                    } else if (const auto* url =
                                   item ? std::get_if<boost::urls::url>(&*item) : nullptr) {
                        // The pointer is to const, so the URL is copied out of the item.
                        resumption.resume(*url);
                    } else {
                        resumption.fail(unsupportedContent());
                    }
                });
        });
}

boost::asio::awaitable<std::string> loadText(std::shared_ptr<ItemProvider> provider,
                                             std::string typeIdentifier) {
    co_return co_await load<std::string>(
        unsupportedContent, [&](OneShotResumption<std::string> resumption) {
            provider->loadItem(typeIdentifier, [resumption](std::optional<ProvidedItem> item,
                                                            std::exception_ptr error) {
                if (error) {
                    resumption.fail(error);
                } else if (auto* text = item ? std::get_if<std::string>(&*item) : nullptr) {
                    // Text comes in two forms, tried in turn; an attributed string gives up its
                    // characters and loses its attributes.
                    resumption.resume(std::move(*text));
                } else if (auto* attributed =
                               item ? std::get_if<AttributedString>(&*item) : nullptr) {
                    resumption.resume(std::move(attributed->string));
                } else {
                    resumption.fail(unsupportedContent());
                }
            });
        });
}

boost::asio::awaitable<ByteBuffer> loadData(std::shared_ptr<ItemProvider> provider,
                                            std::string typeIdentifier) {
    co_return co_await load<ByteBuffer>(
        unsupportedContent, [&](OneShotResumption<ByteBuffer> resumption) {
            provider->loadDataRepresentation(
                typeIdentifier,
                [resumption](std::optional<ByteBuffer> bytes, std::exception_ptr error) {
                    if (error) {
                        resumption.fail(error);
                    } else if (bytes) {
                        // Only an absent buffer counts as nothing delivered; one of zero bytes is
                        // a value and resumes the load.
                        resumption.resume(std::move(*bytes));
                    } else {
                        resumption.fail(unsupportedContent());
                    }
                });
        });
}

boost::asio::awaitable<SharedFile> loadFile(std::shared_ptr<ItemProvider> provider,
                                            std::string typeIdentifier) {
    // Copied into the completion below, which may run on another thread and so need not ask the
    // provider again.
    std::optional<std::string> suggestedName = provider->suggestedName();
    co_return co_await load<SharedFile>(invalidFile, [&](OneShotResumption<SharedFile> resumption) {
        provider->loadFileRepresentation(
            typeIdentifier, [resumption, suggestedName](std::optional<boost::urls::url> url,
                                                        std::exception_ptr error) {
                // The cast to void lets the lambda return early whatever type fail() has.
                if (error) return void(resumption.fail(error));
                if (!url) return void(resumption.fail(invalidFile()));
                // The file may be gone once this completion returns: read it now.
                try {
                    resumption.resume(readSharedFile(*url, suggestedName));
                } catch (...) {
                    // An error from reading the file goes to the waiting task instead of escaping
                    // into the provider that called this completion.
                    resumption.fail(std::current_exception());
                }
            });
    });
}

}  // namespace quintarrow
