/*
 * Finds the text for an exception of unknown type by rethrowing it and letting the catch clauses
 * sort it.
 */
#include "share/ErrorDescription.h"

#include "settings/ShareError.h"

namespace quintarrow {

std::string errorDescription(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const ShareError& shareError) {
        return shareError.errorDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace quintarrow
