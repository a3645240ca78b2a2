/*
 * Checks that a failure in the share flow turns into the sentence the user sees. A ShareError must
 * give the same text asked directly or passed as an exception pointer, and other exceptions fall
 * back to their own message.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/QuintarrowProtocolError.h"
#include "settings/ShareError.h"
#include "share/ErrorDescription.h"

namespace quintarrow {
namespace {

TEST(ShareError, DescribesEachCaseWithItsFixedText) {
    const std::pair<ShareError, std::string> cases[] = {
        {ShareError::notConfigured(),
         "Open Quintarrow first and save the pairing code and relay settings."},
        {ShareError::unsupportedContent(), "Quintarrow cannot send this shared item."},
        {ShareError::invalidFile(),
         "The shared file is unavailable or exceeds the 32 MiB manual-transfer limit."},
        {ShareError::timedOut(), "The relay did not acknowledge this item in time."},
        {ShareError::relay("The relay disconnected before acknowledging the item."),
         "The relay disconnected before acknowledging the item."},
        {ShareError::relay(""), ""},
    };
    // The second check has only the exception pointer to go by, so it fails if the concrete type
    // is lost on the way. The relay case with an empty string pins that an empty text is passed on
    // rather than replaced.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_EQ(errorDescription(std::make_exception_ptr(error)), text);
    }
}

TEST(ErrorDescription, UsesTheErrorsOwnDescriptionForOtherErrors) {
    EXPECT_EQ(
        errorDescription(std::make_exception_ptr(QuintarrowProtocolError::decryptionFailed())),
        QuintarrowProtocolError::decryptionFailed().description());
    EXPECT_EQ(errorDescription(std::make_exception_ptr(QuintarrowProtocolError::rejected("no"))),
              "no");
    EXPECT_EQ(errorDescription(std::make_exception_ptr(std::runtime_error("disk on fire"))),
              "disk on fire");
    // An int carries no message, so this reaches the fixed fallback sentence.
    EXPECT_EQ(errorDescription(std::make_exception_ptr(42)), "An unknown error occurred.");
}

}  // namespace
}  // namespace quintarrow
