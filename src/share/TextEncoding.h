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

/// Whether an encoding label names UTF-8, in any of its spellings.
bool namesUtf8(const std::string& label);

/// Shared plain text, checked before it becomes a payload: returned unchanged when it is valid
/// UTF-8, else throws `QuintarrowProtocolError::rejected` saying so.
std::string sharedText(std::string text);

/// Shared HTML as UTF-8, its encoding decided as browsers decide it: a byte-order mark (UTF-8,
/// UTF-16 either way), else UTF-16 without one when the first character has a zero byte, else
/// the declaration that the prescan finds (Latin-1 and ASCII read as windows-1252, a UTF-16
/// label as UTF-8), else UTF-8. Bytes that are valid UTF-8 and hold more than ASCII stay UTF-8
/// whatever the declaration says. A declaration in the result always names UTF-8 ("utf-8"
/// where it named anything else), so that the text describes itself; UTF-8 that declares
/// nothing else comes back unchanged. Throws `QuintarrowProtocolError::rejected` when the
/// bytes are not valid in the encoding decided on.
std::string sharedHtml(std::string html);

}  // namespace quintarrow
