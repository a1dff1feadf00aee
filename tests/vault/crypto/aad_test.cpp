/*
 * Pins the exact bytes of the associated data, whose parts are joined with the separator 0x1f,
 * first against literals and then against shared vectors. Any change to these bytes would keep
 * data sealed under the old form from opening.
 */
#include "vault/crypto/aad.h"

#include <gtest/gtest.h>

#include "vector_file.h"

namespace zolvet::vault_core {
namespace {

using testing::from_hex;
using testing::vectors;

TEST(Aad, SmallFormsByteForByte) {
    // An empty part still gets its separator, so the result is two bytes: 0x1f and x.
    EXPECT_EQ(aad_join("", "x"), std::string("\x1f\x78", 2));
    EXPECT_EQ(item_aad("v", "i"), std::string("v\x1fi"));
    EXPECT_EQ(item_meta_aad("v", "i"), std::string("v\x1fi\x1fmeta"));
    // v, separator, i, separator and the four letters of meta: 1 + 1 + 1 + 1 + 4.
    EXPECT_EQ(item_meta_aad("v", "i").size(), 8u);
}

TEST(Aad, AgreesWithPythonVectors) {
    const Json& v = vectors();
    const std::string vault = v["vaultId"], item = v["itemId"];
    EXPECT_EQ(aad_join("", "x"), from_hex(v["aad"][0]["hex"].get<std::string>()));
    EXPECT_EQ(item_aad("v", "i"), from_hex(v["aad"][1]["hex"].get<std::string>()));
    EXPECT_EQ(item_meta_aad("v", "i"), from_hex(v["aad"][2]["hex"].get<std::string>()));
    EXPECT_EQ(item_meta_aad(vault, item), from_hex(v["aad"][3]["hex"].get<std::string>()));
    EXPECT_EQ(settings_aad(vault, v["settingsBlock"]), from_hex(v["settingsAadHex"].get<std::string>()));
}

TEST(Aad, SettingsFormReordersTheBlockAtEveryDepth) {
    // Members are out of order at the top level and inside wraps; the expected text has both
    // sorted by name.
    Json block = parse_strict(R"({"v":1,"epoch":2,"wraps":{"recovery":{},"pass":{"t":"a\nb\"c\u001f"}}})");
    std::string aad = settings_aad("V", block);
    EXPECT_EQ(aad, std::string("V\x1f__meta__\x1fsettings\x1f") +
                       R"({"epoch":2,"v":1,"wraps":{"pass":{"t":"a\nb\"c\u001f"},"recovery":{}}})");
}

}  // namespace
}  // namespace zolvet::vault_core
