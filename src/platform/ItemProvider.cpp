/*
 * Hands out shared content as a value, as bytes or as a file URL, from memory or from a file on
 * disk. Each load method decides on the caller's thread whether the asked type is on offer, then
 * posts a task to the completion executor, which does the remaining work and calls the completion
 * once with either a result or an error. The tasks capture what they need and not the provider, so
 * a provider may be destroyed while a load is still pending.
 */
#include "platform/ItemProvider.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/FileReading.h"
#include "platform/FileUrl.h"
#include "platform/PlatformError.h"
#include "platform/TypeIdentifiers.h"

namespace quintarrow {
namespace {

// Text gives its characters without a terminator, attributed text only its plain string, and a URL
// its encoded form, not the content it points to.
ByteBuffer bytesOf(const ProvidedItem& value) {
    struct Visitor {
        ByteBuffer operator()(const std::string& text) const {
            return ByteBuffer(text.begin(), text.end());
        }
        ByteBuffer operator()(const AttributedString& text) const {
            return ByteBuffer(text.string.begin(), text.string.end());
        }
        ByteBuffer operator()(const boost::urls::url& url) const {
            return ByteBuffer(url.buffer().begin(), url.buffer().end());
        }
        ByteBuffer operator()(const ByteBuffer& bytes) const { return bytes; }
    };
    return std::visit(Visitor{}, value);
}

std::exception_ptr fileUnavailableError() {
    return std::make_exception_ptr(
        PlatformError("NSCocoaErrorDomain", 260, "The file couldn’t be opened."));
}

/// A private folder holding one delivered file; removed with the file when destroyed.
class TemporaryCopy {
public:
    // Failure is reported through an empty `file()` instead of an exception from the stream, so
    // callers must test that before using the path.
    explicit TemporaryCopy(const ByteBuffer& bytes, const std::string& extension) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quintarrow-item-XXXXXX").string();
        // mkdtemp makes a new folder with access for the owner only and writes its name into
        // `pattern`. When it fails, `m_folder` stays empty and the destructor has nothing to
        // remove.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        m_folder = pattern;
        m_file = m_folder / (extension.empty() ? "item" : "item." + extension);
        std::ofstream out(m_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a full disk may show up only here; the stream is
        // therefore tested after the close. `m_folder` stays set on failure, and the destructor
        // still removes what was written.
        out.close();
        if (!out) m_file.clear();
    }
    ~TemporaryCopy() {
        std::error_code ignored;
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
    }
    // A copy would share the folder, and the first of the two to be destroyed would delete it
    // under the other.
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_file;
};

}  // namespace

bool ItemProvider::hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const {
    for (const std::string& registered : registeredTypeIdentifiers()) {
        // The registered type comes first and the asked one second: an item on offer may be more
        // specific than what is asked for, not the other way round.
        if (TypeIdentifiers::conforms(registered, typeIdentifier)) return true;
    }
    return false;
}

std::exception_ptr itemUnavailableError(std::string_view typeIdentifier) {
    return std::make_exception_ptr(
        PlatformError("NSItemProviderErrorDomain", -1000,
                      "Cannot load representation of type " + std::string(typeIdentifier) + "."));
}

InMemoryItemProvider::InMemoryItemProvider(std::vector<Representation> representations,
                                           std::optional<std::string> suggestedName,
                                           boost::asio::any_io_executor completionExecutor)
    : m_representations(
          std::make_shared<const std::vector<Representation>>(std::move(representations))),
      m_suggestedName(std::move(suggestedName)),
      m_executor(std::move(completionExecutor)) {}

std::vector<std::string> InMemoryItemProvider::registeredTypeIdentifiers() const {
    std::vector<std::string> types;
    for (const Representation& representation : *m_representations) {
        types.push_back(representation.typeIdentifier);
    }
    return types;
}

// The first conforming representation wins, so the order given to the constructor is the order of
// preference. The pointer goes into the shared list and is valid only as long as something holds
// `m_representations`.
const InMemoryItemProvider::Representation* InMemoryItemProvider::find(
    std::string_view typeIdentifier) const {
    for (const Representation& representation : *m_representations) {
        if (TypeIdentifiers::conforms(representation.typeIdentifier, typeIdentifier)) {
            return &representation;
        }
    }
    return nullptr;
}

// The value is copied on the completion's executor, not by the caller (often the main thread):
// a shared text may be tens of megabytes. The representations never change, and the copy keeps
// them alive.
void InMemoryItemProvider::loadItem(const std::string& typeIdentifier, ItemCompletion completion) {
    boost::asio::post(m_executor,
                      [representations = m_representations, found = find(typeIdentifier),
                       completion = std::move(completion), typeIdentifier] {
                          if (found) {
                              completion(found->value, nullptr);
                          } else {
                              completion(std::nullopt, itemUnavailableError(typeIdentifier));
                          }
                      });
}

void InMemoryItemProvider::loadDataRepresentation(const std::string& typeIdentifier,
                                                  DataCompletion completion) {
    // `found` is a plain pointer into the list; the captured `representations` looks unused but
    // keeps that list alive until the task has run. The conversion to bytes also happens in the
    // task, away from the caller.
    boost::asio::post(m_executor,
                      [representations = m_representations, found = find(typeIdentifier),
                       completion = std::move(completion), typeIdentifier] {
                          if (found) {
                              completion(bytesOf(found->value), nullptr);
                          } else {
                              completion(std::nullopt, itemUnavailableError(typeIdentifier));
                          }
                      });
}

// Delivers a file URL held in memory as it is and writes other values to a temporary file first.
// That file exists only while the completion runs, so the completion must open or copy it before
// it returns.
void InMemoryItemProvider::loadFileRepresentation(const std::string& typeIdentifier,
                                                  FileCompletion completion) {
    const Representation* found = find(typeIdentifier);
    std::optional<ProvidedItem> value;
    std::string type;
    if (found) {
        value = found->value;
        // The type of the representation found, not the asked one, chooses the file name
        // extension: a request for images in general that finds a PNG is named after the PNG type.
        type = found->typeIdentifier;
    }
    boost::asio::post(m_executor, [completion = std::move(completion), value = std::move(value),
                                   type, typeIdentifier] {
        if (!value) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
        // A URL of another scheme falls through, and its text becomes the content of the temporary
        // file.
        if (const auto* url = std::get_if<boost::urls::url>(&*value); url && isFileURL(*url)) {
            return completion(*url, nullptr);
        }
        // A type without a preferred extension gives an empty string, and the file is then called
        // just "item".
        const TemporaryCopy copy(bytesOf(*value),
                                 TypeIdentifiers::preferredFilenameExtension(type).value_or(""));
        if (copy.file().empty()) return completion(std::nullopt, fileUnavailableError());
        // `copy` is destroyed when the task ends, right after this call, and takes the folder with
        // it.
        completion(fileURL(copy.file()), nullptr);
    });
}

FileItemProvider::FileItemProvider(std::filesystem::path absolutePath, std::string contentType,
                                   boost::asio::any_io_executor completionExecutor,
                                   std::size_t dataLimit)
    : m_path(std::move(absolutePath)),
      m_contentType(std::move(contentType)),
      m_executor(std::move(completionExecutor)),
      m_dataLimit(dataLimit) {}

std::vector<std::string> FileItemProvider::registeredTypeIdentifiers() const {
    // The file URL comes first and the content type second; the same file is on offer under both.
    return {std::string(TypeIdentifiers::fileURL), m_contentType};
}

std::optional<std::string> FileItemProvider::suggestedName() const {
    // Only the last part of the path: "/home/me/report.pdf" suggests "report.pdf".
    return m_path.filename().string();
}

// Shared by `loadItem` and `loadFileRepresentation`, which both answer with the URL.
// `loadDataRepresentation` has a narrower test of its own.
bool FileItemProvider::offers(std::string_view typeIdentifier) const {
    return TypeIdentifiers::conforms(TypeIdentifiers::fileURL, typeIdentifier) ||
           TypeIdentifiers::conforms(m_contentType, typeIdentifier);
}

void FileItemProvider::loadItem(const std::string& typeIdentifier, ItemCompletion completion) {
    const bool offered = offers(typeIdentifier);
    // The URL and the decision are captured by value, so the task does not touch the provider.
    boost::asio::post(m_executor, [completion = std::move(completion), offered, typeIdentifier,
                                   url = fileURL(m_path)] {
        if (!offered) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
        // The item is the file's URL even when it was asked for by content type; the content
        // itself comes from `loadDataRepresentation`.
        completion(ProvidedItem(url), nullptr);
    });
}

void FileItemProvider::loadDataRepresentation(const std::string& typeIdentifier,
                                              DataCompletion completion) {
    // Only the content type counts here, since the bytes are those of the file. A type that
    // matches just the file URL is refused, although `offers` accepts it.
    const bool offered = TypeIdentifiers::conforms(m_contentType, typeIdentifier);
    boost::asio::post(m_executor, [completion = std::move(completion), offered, typeIdentifier,
                                   path = m_path, limit = m_dataLimit] {
        if (!offered) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
        // Read on the executor because it blocks. A file over the limit and one that cannot be
        // read end in the same error.
        std::optional<ByteBuffer> bytes = readWholeFile(path, limit);
        if (!bytes) return completion(std::nullopt, fileUnavailableError());
        completion(std::move(bytes), nullptr);
    });
}

void FileItemProvider::loadFileRepresentation(const std::string& typeIdentifier,
                                              FileCompletion completion) {
    const bool offered = offers(typeIdentifier);
    boost::asio::post(m_executor, [completion = std::move(completion), offered, typeIdentifier,
                                   url = fileURL(m_path)] {
        if (!offered) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
        // Names the original file, not a copy, so nothing is removed after the completion returns.
        completion(url, nullptr);
    });
}

}  // namespace quintarrow
