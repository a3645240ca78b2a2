#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>

#include "platform/ItemProvider.h"
#include "share/SharedFile.h"

namespace quintarrow {

// The four loads of a representation from an item provider. Each is started from a task on the
// main thread, issues one request, suspends until the provider's completion (on any thread)
// resumes it exactly once, and continues on the task's own executor. An error the provider
// delivers is thrown unchanged, whatever else came with it. A completion that the provider
// drops without calling resumes the task with the error of "nothing delivered" below, so that
// the task never waits forever; a second call of a completion is ignored.

/// The "public.url" representation, delivered as a URL object. Anything else delivered (a
/// string spelling a URL included), or nothing: `ShareError::unsupportedContent`.
boost::asio::awaitable<boost::urls::url> loadURL(std::shared_ptr<ItemProvider> provider);

/// The representation `typeIdentifier` as a string, or an attributed string's characters.
/// Anything else (bytes included), or nothing: `ShareError::unsupportedContent`.
boost::asio::awaitable<std::string> loadText(std::shared_ptr<ItemProvider> provider,
                                             std::string typeIdentifier);

/// The representation `typeIdentifier` as bytes of any length, unchanged. Nothing:
/// `ShareError::unsupportedContent`.
boost::asio::awaitable<ByteBuffer> loadData(std::shared_ptr<ItemProvider> provider,
                                            std::string typeIdentifier);

/// The representation `typeIdentifier` as a file, read in the completion (the provider may
/// remove the file once it returns) by `readSharedFile` with the suggested name read before the
/// request. No file URL, an unreadable file or one over the cap: `ShareError::invalidFile`.
boost::asio::awaitable<SharedFile> loadFile(std::shared_ptr<ItemProvider> provider,
                                            std::string typeIdentifier);

}  // namespace quintarrow
