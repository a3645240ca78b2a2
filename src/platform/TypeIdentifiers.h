#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

/// Uniform type identifiers and the conformance relation between them: a small fixed registry
/// of the public types a share can carry, with their file-name extensions and MIME types.
/// Every identifier conforms to itself; an identifier the registry does not know conforms to
/// nothing else. Pure; safe on any thread.
namespace TypeIdentifiers {

inline constexpr std::string_view item = "public.item";
inline constexpr std::string_view content = "public.content";
inline constexpr std::string_view data = "public.data";
inline constexpr std::string_view text = "public.text";
inline constexpr std::string_view plainText = "public.plain-text";
inline constexpr std::string_view utf8PlainText = "public.utf8-plain-text";
inline constexpr std::string_view html = "public.html";
inline constexpr std::string_view rtf = "public.rtf";
inline constexpr std::string_view url = "public.url";
inline constexpr std::string_view fileURL = "public.file-url";
inline constexpr std::string_view image = "public.image";
inline constexpr std::string_view png = "public.png";
inline constexpr std::string_view jpeg = "public.jpeg";
inline constexpr std::string_view directory = "public.directory";
inline constexpr std::string_view folder = "public.folder";

/// True when `type` is `parent` or conforms to it through the registry's parents.
bool conforms(std::string_view type, std::string_view parent);

/// `type` followed by every identifier it conforms to, nearest first, each once.
std::vector<std::string> conformingTo(std::string_view type);

/// The type of a file-name extension (without the dot, any case), or nothing when unknown.
std::optional<std::string> forFilenameExtension(std::string_view extension);

/// The type of a MIME type (parameters after ";" ignored, any case), or nothing when unknown.
std::optional<std::string> forMimeType(std::string_view mimeType);

/// The usual file-name extension and MIME type of a type, when it has one.
std::optional<std::string> preferredFilenameExtension(std::string_view type);
std::optional<std::string> preferredMimeType(std::string_view type);

}  // namespace TypeIdentifiers

}  // namespace quintarrow
