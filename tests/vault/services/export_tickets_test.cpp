/*
 * Proves two guards on vault export. The ticket store keeps one live ticket, which a new issue
 * replaces and a redemption spends; the time is passed in, so ages are exact. The export call
 * redeems its ticket before it looks at the format, and only then calls the builder. The key check
 * compares the caller's key with the stored block before it calls the reader. Builder and reader
 * are counting fakes that show how far a refused call got.
 */
#include "vault/services/export_tickets.h"

#include <gtest/gtest.h>

#include <regex>

#include "vault/crypto/wrap.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

using namespace std::chrono_literals;
using Instant = ExportTickets::Instant;

// Far enough from zero that an hour can be taken off it below.
const Instant kT0{std::chrono::hours(500)};

TEST(ExportTicketStore, SixtySecondsInclusiveSingleUseAndAWrongTicketSpendsNothing) {
    ExportTickets tickets;
    EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket("x", kT0); }), "export_reauth_required");

    std::string first = tickets.issue_export_ticket(kT0);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}")));
    std::string ticket = tickets.issue_export_ticket(kT0);
    EXPECT_NE(ticket, first);

    // Only the last digit changes, so a comparison that stopped early would let it through.
    std::string last_differs = ticket;
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    std::string upper = ticket;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The second issue has replaced `first`, so it is as wrong as a made-up one. These refusals
    // run at the last good instant, and the redemption after them shows that the live ticket is
    // still unspent.
    for (std::optional<std::string_view> wrong :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>(first),
          std::optional<std::string_view>(last_differs), std::optional<std::string_view>(ticket.substr(1))}) {
        EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket(wrong, kT0 + 60s); }), "export_reauth_required");
    }
    // Upper case changes nothing in a ticket made of digits only, and that one would be accepted.
    if (upper != ticket) {
        EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket(upper, kT0); }), "export_reauth_required");
    }
    tickets.redeem_export_ticket(ticket, kT0 + 60s);  // exactly 60 s: still good
    EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket(ticket, kT0 + 60s); }), "export_reauth_required");

    ticket = tickets.issue_export_ticket(kT0);
    // One nanosecond past the limit is too old. The refusal spends the ticket as well: the next
    // try, at an age of zero, finds none to redeem.
    EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket(ticket, kT0 + 60s + 1ns); }), "export_reauth_expired");
    EXPECT_EQ(error_of([&] { tickets.redeem_export_ticket(ticket, kT0); }), "export_reauth_required");

    // An instant before the issue counts as age zero.
    ticket = tickets.issue_export_ticket(kT0);
    tickets.redeem_export_ticket(ticket, kT0 - 1h);

    tickets.poison_for_test();
    EXPECT_EQ(error_of([&] { tickets.issue_export_ticket(kT0); }), "export ticket lock poisoned");
}

class ExportGate : public VaultDbTest {
protected:
    ExportTickets tickets_;
    VaultState state_;
};

TEST_F(ExportGate, UnknownFormatSpendsTheTicketAndTheBuilderGetsThePassword) {
    int built = 0;
    // Returns its arguments as JSON, so the final comparison sees what the gate passed on.
    ExportBuilder build = [&](VaultState&, sync::SyncDb&, bool plaintext, std::optional<std::string_view> password) {
        ++built;
        return Json{{"plaintext", plaintext}, {"password", password ? Json(*password) : Json(nullptr)}};
    };
    std::string ticket = tickets_.issue_export_ticket(kT0);
    // The format is matched with its case. The ticket is gone by the time this is refused, so the
    // same ticket with the right format fails below.
    EXPECT_EQ(error_of([&] {
                  export_vault_with_ticket(tickets_, ticket, kT0, "Encrypted", std::nullopt, state_, db_, build);
              }),
              "export_format_unknown");
    EXPECT_EQ(error_of([&] {
                  export_vault_with_ticket(tickets_, ticket, kT0, "encrypted", std::nullopt, state_, db_, build);
              }),
              "export_reauth_required");
    EXPECT_EQ(built, 0);

    ticket = tickets_.issue_export_ticket(kT0);
    SecretText password{'p', 'w'};
    Json out = export_vault_with_ticket(tickets_, ticket, kT0, "encrypted", password, state_, db_, build);
    EXPECT_EQ(out, (Json{{"plaintext", false}, {"password", "pw"}}));
}

TEST_F(ExportGate, KeyCheckRefusesAnotherKeyAndReadsNothing) {
    int reads = 0;
    ExportItemReader read = [&](sync::Connection&, std::string_view scope, std::string_view vault_id,
                                std::span<const std::byte>) {
        ++reads;
        return Json{{"scope", scope}, {"vault", vault_id}};
    };
    SecretBytes key = test_key(1);
    // The refusals follow the state of the store: no meta row, then a row without a key block,
    // then a block that holds another key.
    EXPECT_EQ(error_of([&] { with_sync_db_export_key(db_, key.view(), read); }), "vault_locked");
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    EXPECT_EQ(error_of([&] { with_sync_db_export_key(db_, key.view(), read); }), "vault_needs_bootstrap");

    vault_core::VaultKdf block = cheap_block(key.view(), "pass", kWords);
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(to_compact(vault_core::serialize_vault_kdf(block)))); });
    SecretBytes other = test_key(2);
    EXPECT_EQ(error_of([&] { with_sync_db_export_key(db_, other.view(), read); }), "vault_kdf_corrupt");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(with_sync_db_export_key(db_, key.view(), read), (Json{{"scope", kScope}, {"vault", kVaultId}}));
}

}  // namespace
}  // namespace zolvet::vault::test
