/*
 * Checks lookups over a hierarchy of type identifiers: whether one type conforms to another, which
 * types it conforms to in order, and how file extensions and MIME types map to identifiers and
 * back. Lookups without an answer give nullopt.
 */
#include <gtest/gtest.h>

#include "platform/TypeIdentifiers.h"

namespace quintarrow {
namespace {

TEST(TypeIdentifiers, Conformance) {
    struct Case {
        const char* type;
        const char* parent;
        bool conforms;
    };
    // Conformance runs one way and through several levels: public.png reaches public.item by way
    // of public.image and public.data, but public.url does not reach public.file-url. An unknown
    // type conforms to itself and not even to public.item.
    const Case cases[] = {
        {"public.file-url", "public.url", true},
        {"public.url", "public.file-url", false},
        {"public.png", "public.image", true},
        {"public.png", "public.data", true},
        {"public.png", "public.item", true},
        {"public.png", "public.text", false},
        {"public.html", "public.text", true},
        {"public.html", "public.plain-text", false},
        {"public.plain-text", "public.text", true},
        {"public.utf8-plain-text", "public.plain-text", true},
        {"public.plain-text", "public.html", false},
        {"public.rtf", "public.plain-text", false},
        {"public.jpeg", "public.png", false},
        {"com.example.unknown", "com.example.unknown", true},
        {"com.example.unknown", "public.item", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeIdentifiers::conforms(c.type, c.parent), c.conforms)
            << c.type << " / " << c.parent;
    }
}

TEST(TypeIdentifiers, ConformingToListsNearestFirstWithoutRepeats) {
    // The type itself comes first. Comparing whole vectors checks the order and the absence of
    // repeats together.
    EXPECT_EQ(TypeIdentifiers::conformingTo("public.png"),
              (std::vector<std::string>{"public.png", "public.image", "public.data", "public.item",
                                        "public.content"}));
}

TEST(TypeIdentifiers, ExtensionsAndMimeTypes) {
    // Letter case is ignored, here and for MIME types below.
    EXPECT_EQ(TypeIdentifiers::forFilenameExtension("PNG"), "public.png");
    EXPECT_EQ(TypeIdentifiers::forFilenameExtension("htm"), "public.html");
    EXPECT_EQ(TypeIdentifiers::forFilenameExtension("nonsense"), std::nullopt);
    // Parameters after the semicolon play no part in the lookup.
    EXPECT_EQ(TypeIdentifiers::forMimeType("text/plain; charset=utf-8"), "public.plain-text");
    EXPECT_EQ(TypeIdentifiers::forMimeType("IMAGE/JPEG"), "public.jpeg");
    EXPECT_EQ(TypeIdentifiers::forMimeType("application/x-nonsense"), std::nullopt);
    // Several extensions may lead to one type, but only one is preferred.
    EXPECT_EQ(TypeIdentifiers::preferredFilenameExtension("public.jpeg"), "jpg");
    EXPECT_EQ(TypeIdentifiers::preferredMimeType("public.html"), "text/html");
    // A type as general as this has no extension to offer.
    EXPECT_EQ(TypeIdentifiers::preferredFilenameExtension("public.item"), std::nullopt);
}

}  // namespace
}  // namespace quintarrow
