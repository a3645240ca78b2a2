#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quintarrow {

/// Where an HTML document names its character encoding: the label as written, and the
/// position and length of its bytes in the document.
struct CharsetDeclaration {
    std::string label;
    std::size_t offset = 0;
    std::size_t length = 0;
};

/// The encoding that a `<meta charset=…>` or `<meta http-equiv="Content-Type"
/// content="…; charset=…">` in the first 1024 bytes declares, found the way browsers prescan a
/// document (comments and other tags skipped, attributes in any case and quoting). Nothing when
/// there is no such declaration. Reads any bytes; pure.
std::optional<CharsetDeclaration> declaredHtmlCharset(std::string_view html);

/// Shared plain text, checked before it becomes a payload: returned unchanged when it is valid
/// UTF-8, else throws `QuintarrowProtocolError::rejected` saying so.
std::string sharedText(std::string text);

/// Shared HTML as UTF-8: unchanged when it is valid UTF-8 already; else converted from the
/// encoding that its byte-order mark or its declaration names (Latin-1 and ASCII read as
/// windows-1252, as browsers do), with the declaration changed to "utf-8" so that the text
/// still describes itself. Throws `QuintarrowProtocolError::rejected` when it declares nothing
/// usable or its bytes are not valid in the declared encoding.
std::string sharedHtml(std::string html);

}  // namespace quintarrow
