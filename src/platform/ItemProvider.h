#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quintarrow {

using ByteBuffer = std::vector<std::uint8_t>;

/// Text with formatting; only its characters are kept here.
struct AttributedString {
    std::string string;
};

/// An object that `loadItem` delivers: a string, an attributed string, a URL or bytes.
using ProvidedItem = std::variant<std::string, AttributedString, boost::urls::url, ByteBuffer>;

/// One shared item that can produce itself in one or more representations, each named by a
/// type identifier, and that delivers a requested representation later through a completion.
///
/// Every request calls its completion once, on a thread of the provider's choosing (possibly
/// before the request returns); a completion receives either a value or an error (a
/// `PlatformError` or any other exception), and may receive both. A completion must touch
/// only what it captured. Requests may be issued from any thread; providers are shared between
/// the host and the loaders through `std::shared_ptr`.
class ItemProvider {
public:
    using ItemCompletion = std::function<void(std::optional<ProvidedItem>, std::exception_ptr)>;
    using DataCompletion = std::function<void(std::optional<ByteBuffer>, std::exception_ptr)>;
    /// The delivered file exists until the completion returns; the provider may remove it then.
    using FileCompletion = std::function<void(std::optional<boost::urls::url>, std::exception_ptr)>;

    virtual ~ItemProvider() = default;

    /// The type identifiers of the representations, in the provider's order of preference.
    virtual std::vector<std::string> registeredTypeIdentifiers() const = 0;
    /// A name for the item's file, when the provider has one; it may be empty.
    virtual std::optional<std::string> suggestedName() const = 0;

    /// Delivers the representation of `typeIdentifier` as an object.
    virtual void loadItem(const std::string& typeIdentifier, ItemCompletion completion) = 0;
    /// Delivers the representation of `typeIdentifier` as bytes.
    virtual void loadDataRepresentation(const std::string& typeIdentifier,
                                        DataCompletion completion) = 0;
    /// Delivers the representation of `typeIdentifier` as a file URL.
    virtual void loadFileRepresentation(const std::string& typeIdentifier,
                                        FileCompletion completion) = 0;

    /// True when a registered representation is `typeIdentifier` or conforms to it.
    bool hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const;
};

/// The error of a request for a representation the provider does not have.
std::exception_ptr itemUnavailableError(std::string_view typeIdentifier);

/// A provider over values held in memory, as the clipboard or standard input gives them.
/// `loadItem` delivers the first representation whose type conforms to the requested one;
/// `loadDataRepresentation` gives its bytes (a text's UTF-8, a URL's text);
/// `loadFileRepresentation` writes the bytes to a private temporary file that is removed when
/// the completion returns (a file URL value is delivered as it is). Completions run on
/// `completionExecutor`.
class InMemoryItemProvider : public ItemProvider {
public:
    struct Representation {
        std::string typeIdentifier;
        ProvidedItem value;
    };

    InMemoryItemProvider(std::vector<Representation> representations,
                         std::optional<std::string> suggestedName,
                         boost::asio::any_io_executor completionExecutor);

    std::vector<std::string> registeredTypeIdentifiers() const override;
    std::optional<std::string> suggestedName() const override { return m_suggestedName; }
    void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override;
    void loadDataRepresentation(const std::string& typeIdentifier,
                                DataCompletion completion) override;
    void loadFileRepresentation(const std::string& typeIdentifier,
                                FileCompletion completion) override;

private:
    const Representation* find(std::string_view typeIdentifier) const;

    std::shared_ptr<const std::vector<Representation>> m_representations;
    std::optional<std::string> m_suggestedName;
    boost::asio::any_io_executor m_executor;
};

/// A provider over a local file, as a file manager shares it: it registers "public.file-url"
/// and then the file's content type, suggests the file's name, delivers the file URL for
/// `loadItem` and `loadFileRepresentation` (the file is left in place) and reads the file, up
/// to `dataLimit` bytes, for `loadDataRepresentation`. Completions run on `completionExecutor`.
class FileItemProvider : public ItemProvider {
public:
    FileItemProvider(std::filesystem::path absolutePath, std::string contentType,
                     boost::asio::any_io_executor completionExecutor,
                     std::size_t dataLimit = 64 * 1024 * 1024);

    std::vector<std::string> registeredTypeIdentifiers() const override;
    std::optional<std::string> suggestedName() const override;
    void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override;
    void loadDataRepresentation(const std::string& typeIdentifier,
                                DataCompletion completion) override;
    void loadFileRepresentation(const std::string& typeIdentifier,
                                FileCompletion completion) override;

private:
    bool offers(std::string_view typeIdentifier) const;

    std::filesystem::path m_path;
    std::string m_contentType;
    boost::asio::any_io_executor m_executor;
    std::size_t m_dataLimit;
};

}  // namespace quintarrow
