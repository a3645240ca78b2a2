/*
 * Checks that an ExtensionContext settles on one outcome: the first call that completes or cancels
 * the request fixes it, and later calls neither change it nor report again.
 */
#include <gtest/gtest.h>

#include "platform/ExtensionContext.h"

namespace quintarrow {
namespace {

TEST(ExtensionContext, TheFirstEndingCountsAndIsReportedOnce) {
    ExtensionContext context({ExtensionItem{}, ForeignInputItem{"x"}});
    EXPECT_EQ(context.inputItems().size(), 2u);
    int reports = 0;
    // The handler is set before the request ends, and counts its calls to expose a second report.
    context.setOutcomeHandler([&](const ExtensionContext::Outcome& outcome) {
        ++reports;
        EXPECT_EQ(outcome.kind, ExtensionContext::Outcome::Kind::cancelled);
    });
    context.cancelRequest(PlatformError::userCancelled());
    context.completeRequest();
    context.cancelRequest(PlatformError("other", 1, "other"));
    EXPECT_EQ(reports, 1);
    ASSERT_TRUE(context.outcome());
    ASSERT_TRUE(context.outcome()->error);
    // The stored error is still the one from the first call, not the "other" error with code 1
    // from the third.
    EXPECT_EQ(context.outcome()->error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(context.outcome()->error->code(), 3072);
}

TEST(ExtensionContext, CompletesWithTheReturnedItems) {
    ExtensionContext context({});
    EXPECT_FALSE(context.outcome());
    context.completeRequest();
    ASSERT_TRUE(context.outcome());
    EXPECT_EQ(context.outcome()->kind, ExtensionContext::Outcome::Kind::completed);
    EXPECT_TRUE(context.outcome()->returnedItems.empty());
    EXPECT_FALSE(context.outcome()->error);
}

}  // namespace
}  // namespace quintarrow
