#pragma once

#include <string>
#include <string_view>

namespace quintarrow {

/// Turns any file name into one that every receiving platform can store: NFC, the last
/// "/"-separated part, controls, format characters and <>:"|?*\ replaced by "_", full stops and
/// spaces trimmed from both ends, Windows device names prefixed with "_", cut to at most 200
/// bytes of UTF-8 on whole user-perceived characters, "shared-file" when nothing is left.
/// Pure; never fails; safe on any thread.
std::string portableName(std::string_view name);

}  // namespace quintarrow
