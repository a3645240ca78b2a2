#pragma once

#include <exception>
#include <string>

namespace quintarrow {

/// The text the user reads for a thrown error: a `ShareError`'s description for `ShareError`,
/// the error's own description (`what()`) for any other exception.
std::string errorDescription(std::exception_ptr error);

}  // namespace quintarrow
