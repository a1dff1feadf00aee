/*
 * Checks how terminal tokens are issued, counted and revoked through an endpoint slot. Tokens come
 * out only while the slot has a published port and registry, and the registry finds a terminal by
 * the token's hash, not by the token itself.
 */
#include "terminal/mcp_tokens.h"

#include <gtest/gtest.h>

namespace zolvet::terminal {
namespace {

TEST(McpTokens, HashIsLowerCaseSha256Hex) {
    // FIPS 180-2, appendix B.1
    EXPECT_EQ(hash_mcp_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Issuing without a server is an empty result and not an error; withdraw() brings the slot back to
// that state after a successful issue.
TEST(McpTokens, NothingIsIssuedWithoutARunningServer) {
    McpEndpointSlot slot;
    EXPECT_FALSE(issue_terminal_mcp_token(slot, "term-1"));
    revoke_terminal_mcp_tokens(slot, "term-1");  // nothing to do, nothing fails
    slot.publish(9000, std::make_shared<TerminalTokenRegistry>());
    EXPECT_TRUE(issue_terminal_mcp_token(slot, "term-1"));
    slot.withdraw();
    EXPECT_FALSE(issue_terminal_mcp_token(slot, "term-1"));
}

TEST(McpTokens, RegistryHoldsAtMost64AndRevokeFreesOnlyThatTerminal) {
    McpEndpointSlot slot;
    auto registry = std::make_shared<TerminalTokenRegistry>();
    slot.publish(9000, registry);
    auto first = issue_terminal_mcp_token(slot, "term-a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 9000);
    EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(issue_terminal_mcp_token(slot, "term-a"));
    // term-a already holds two tokens, so i = 2 to 63 adds 62 and reaches 64.
    for (int i = 2; i < 64; ++i) ASSERT_TRUE(issue_terminal_mcp_token(slot, "term-" + std::to_string(i)));
    EXPECT_FALSE(issue_terminal_mcp_token(slot, "term-65"));
    EXPECT_EQ(registry->size(), 64u);

    revoke_terminal_mcp_tokens(slot, "term-a");
    // 64 - 2 = 62: both tokens of term-a go in one call.
    EXPECT_EQ(registry->size(), 62u);
    EXPECT_FALSE(registry->terminal_of(hash_mcp_token(first->token)));
    revoke_terminal_mcp_tokens(slot, "term-unknown");
    EXPECT_EQ(registry->size(), 62u);
    EXPECT_TRUE(issue_terminal_mcp_token(slot, "term-65"));
}

}  // namespace
}  // namespace zolvet::terminal
