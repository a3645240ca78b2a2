#pragma once

#include <string_view>

namespace quintarrow {

/// The application's reverse-DNS identifier, shared with the main application; the keychain
/// service name of the pairing code and the relay token.
inline constexpr std::string_view AppIdentifier = "app.quintarrow.Quintarrow";

/// The application-group preference suite shared with the main application.
inline constexpr std::string_view AppGroupIdentifier = "group.app.quintarrow.Quintarrow";

}  // namespace quintarrow
