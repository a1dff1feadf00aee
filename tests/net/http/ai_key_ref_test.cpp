/*
 * Pins how key references are found in header values and when a request may carry them.
 * collect_ai_key_refs scans the values for the marker and the provider name behind it, and
 * check_ai_key_refs then compares each provider with the request's URL and throws an error code on
 * a mismatch.
 */
#include "net/http/ai_key_ref.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::http {
namespace {

using zolvet::test::error_of;
using Headers = std::map<std::string, std::string>;

// Joins text and provider with a bar, so that one vector comparison covers content, order and
// number of the references.
std::vector<std::string> texts(const Headers& headers) {
    std::vector<std::string> out;
    for (const AiKeyRef& r : collect_ai_key_refs(headers)) out.push_back(r.text + "|" + r.provider);
    return out;
}

TEST(AiKeyRefs, TheProviderNameIsTheRunOfLowerCaseLettersAndDuplicatesCollapse) {
    // In x-a the name runs on through "openaizolvet" and stops at the hyphen. That uses up the
    // start of the second marker, so the later "OpenAI" yields nothing. A marker with no letters
    // behind it still counts, with an empty provider.
    EXPECT_EQ(texts({{"authorization", "Bearer zolvet-vault-ai-key:openai-2"},
                     {"x-a", "zolvet-vault-ai-key:openaizolvet-vault-ai-key:OpenAI"},
                     {"x-b", "zolvet-vault-ai-key:openai-2 and zolvet-vault-ai-key:"},
                     {"zolvet-vault-ai-key:gemini", "names are not searched"}}),
              (std::vector<std::string>{"zolvet-vault-ai-key:openai|openai",
                                        "zolvet-vault-ai-key:openaizolvet|openaizolvet",
                                        "zolvet-vault-ai-key:|"}));
    EXPECT_TRUE(texts({}).empty());
    // Without the colon the text is no reference at all.
    EXPECT_TRUE(texts({{"a", "zolvet-vault-ai-key"}}).empty());
}

TEST(AiKeyRefs, ProviderAndHostChecksInOrder) {
    const std::string ref = "Bearer zolvet-vault-ai-key:openai";
    struct Case {
        const char* url;
        std::string value;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"https://api.openai.com/v1/chat", ref, nullptr},
        {"https://API.OpenAI.com:443/v1", ref, nullptr},
        {"https://api.openai.com:8443/v1", ref, "ai_key_wrong_host"},
        {"http://api.openai.com/v1", ref, "ai_key_wrong_host"},
        {"https://eu.api.openai.com/v1", ref, "ai_key_wrong_host"},
        {"https://api.openai.com./v1", ref, "ai_key_wrong_host"},
        {"not a url", ref, "ai_key_wrong_host"},
        {"https://api.openai.com/v1", "zolvet-vault-ai-key:openaix", "ai_key_unknown_provider"},
        {"https://api.openai.com/v1", "zolvet-vault-ai-key:Openai", "ai_key_unknown_provider"},
        {"https://api.openai.com/v1", "x zolvet-vault-ai-key:openai y zolvet-vault-ai-key:anthropic",
         "ai_key_wrong_host"},
        {"http://anywhere", "no reference here", nullptr},
    };
    // Each reference in a value has to pass: with openai and anthropic together, the openai host
    // suits the first but not the second. "Openai" is an unknown provider because the capital ends
    // the name before it starts.
    for (const Case& c : cases) {
        Headers headers{{"authorization", c.value}};
        std::string error = error_of([&] { check_ai_key_refs(c.url, headers); });
        EXPECT_EQ(error, c.error ? c.error : "<no error>") << c.url << " " << c.value;
    }
}

}  // namespace
}  // namespace zolvet::http
