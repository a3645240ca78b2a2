/*
 * Reads a shared local file whole, either on the calling thread or as a job posted to another
 * executor whose outcome resumes the waiting coroutine. The job runs the blocking version, so both
 * apply the same cap, naming and errors.
 */
#include "share/SharedFile.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "platform/FileReading.h"
#include "platform/FileUrl.h"
#include "platform/OneShotResumption.h"
#include "settings/ShareError.h"

namespace quintarrow {

SharedFile readSharedFile(const boost::urls::url& fileURL,
                          const std::optional<std::string>& suggestedName) {
    const std::optional<std::filesystem::path> path = filePath(fileURL);
    if (!path) throw ShareError::invalidFile();
    std::optional<std::vector<std::uint8_t>> data = readWholeFile(*path, manualTransferLimit);
    if (!data) throw ShareError::invalidFile();
    return {suggestedName ? *suggestedName : lastPathComponent(fileURL), std::move(*data)};
}

boost::asio::awaitable<SharedFile> readFile(boost::urls::url fileURL,
                                            std::optional<std::string> suggestedName,
                                            boost::asio::any_io_executor background) {
    co_return co_await suspendUntilResumed<SharedFile>(
        [] { return std::make_exception_ptr(ShareError::invalidFile()); },
        [&](OneShotResumption<SharedFile> resumption) {
            // The job holds its own copies of the URL and name, so it does not depend on the
            // suspended coroutine's parameters.
            boost::asio::post(background, [resumption, fileURL, suggestedName] {
                try {
                    resumption.resume(readSharedFile(fileURL, suggestedName));
                } catch (...) {
                    // Whatever is thrown travels to the waiting coroutine; leaving the job, it
                    // would surface in the executor's thread instead.
                    resumption.fail(std::current_exception());
                }
            });
        });
}

}  // namespace quintarrow
