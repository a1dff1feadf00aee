/*
 * Checks which extension slugs are accepted as a single path component, and that separators, dot
 * names and drive prefixes are refused.
 */
#include "sync/records/extension_storage.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

TEST(ExtensionSlug, OneNormalComponentOnly) {
    struct Case {
        std::string_view slug;
        bool valid;
    };
    // One letter before a colon reads as a drive, so z:x fails while 1:x and ab:c pass. The
    // explicit length keeps the zero byte, where a plain literal would end after a.
    const Case cases[] = {
        {"task-manager", true}, {"with space", true}, {" lead", true}, {"trail ", true}, {"ext.", true},
        {"...", true},          {"1:x", true},        {"ab:c", true},  {"é", true},
        {"", false},            {".", false},         {"..", false},   {"a/b", false},  {"a/", false},
        {"/a", false},          {"a\\b", false},      {"C:", false},   {"z:x", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slug));
        EXPECT_EQ(is_valid_extension_slug(c.slug), c.valid);
    }
}

}  // namespace
}  // namespace zolvet::sync
