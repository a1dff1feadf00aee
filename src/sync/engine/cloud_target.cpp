/*
 * Turns an account's credentials and a scope into a ready HTTP request, and turns a reply's status
 * into either silence or a TargetError. A target is built first, with a client of its own and at
 * most one kind flag; that kind then picks the URL path and the headers, which the GET and POST
 * builders put together for the sender. On the way back, the status check runs before any
 * decoding, so a decoder sees only 2xx bodies. The remaining helpers build push operations from
 * outbox rows, map acknowledged ids back to local ones and make reply bytes fit for error texts.
 */
#include "sync/engine/cloud_target.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/utf8_check.h"
#include "net/http/reason_phrase.h"

namespace zolvet::sync {
namespace {

// Counted in Unicode scalar values, not bytes, so an excerpt can take up to 1200 bytes of UTF-8.
constexpr std::size_t kErrorBodyCharacters = 300;

std::string kind_name(TargetError::Kind kind) {
    switch (kind) {
        case TargetError::Kind::Offline: return "Offline";
        case TargetError::Kind::Auth: return "Auth";
        case TargetError::Kind::Server: return "Server";
        case TargetError::Kind::Rejected: return "Rejected";
    }
    return "Unknown";
}

// Leaves every kind flag false, which means a workspace target until the calling factory sets one.
CloudTarget target_with(SyncAuth auth) {
    CloudTarget target;
    target.auth = std::move(auth);
    target.client = build_cloud_client();
    return target;
}

// The form encoder's escaping: unreserved characters stay, a blank is "+".
std::string form_encode(std::string_view text) {
    // Bytes are read as unsigned because std::isalnum is undefined for negative values; multi-byte
    // characters are escaped byte by byte, so "a b/é" becomes "a+b%2F%C3%A9".
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

TargetError TargetError::offline(std::string detail) {
    // The detail is copied, not moved: argument evaluation order is unspecified, so a move could
    // empty it before the prefixed text is built.
    return TargetError(Kind::Offline, "offline: " + detail, detail, 0);
}
TargetError TargetError::auth() { return TargetError(Kind::Auth, "auth_error", "", 0); }
TargetError TargetError::server(std::string detail) {
    return TargetError(Kind::Server, "server: " + detail, detail, 0);
}
// The text starts with "server: " just as for Server, so callers must tell the two apart by
// kind(), not by the text.
TargetError TargetError::rejected(std::uint16_t status, std::string message) {
    return TargetError(Kind::Rejected, "server: " + message, message, status);
}

std::string TargetError::debug_string() const {
    switch (kind_) {
        case Kind::Auth: return "Auth";
        case Kind::Rejected: return fmt::format("Rejected {{ status: {}, message: {:?} }}", status_, detail_);
        default: return fmt::format("{}({:?})", kind_name(kind_), detail_);
    }
}

std::string readable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = zolvet::detail::decode_utf8_at(text, i, cp);
        if (len == 0) {
            // Only one byte is escaped before decoding is tried again, so valid text after a bad
            // byte survives: the bytes 61 FF 62 come out as "a\xFFb".
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::shared_ptr<CloudClient> build_cloud_client() { return std::make_shared<CloudClient>(CloudClient::Settings{}); }

CloudKind CloudTarget::kind() const {
    if (personal) return CloudKind::Personal;
    if (vault) return CloudKind::Vault;
    if (team) return CloudKind::Team;
    return CloudKind::Workspace;
}

CloudTarget workspace_cloud_target(SyncAuth auth, std::string server_workspace_id, std::string cloud_workspace_uid) {
    CloudTarget target = target_with(std::move(auth));
    target.server_scope_id = std::move(server_workspace_id);
    target.cloud_workspace_uid = std::move(cloud_workspace_uid);
    return target;
}

CloudTarget team_cloud_target(SyncAuth auth, std::string team_id) {
    CloudTarget target = target_with(std::move(auth));
    target.server_scope_id = std::move(team_id);
    target.team = true;
    return target;
}

CloudTarget personal_cloud_target(SyncAuth auth) {
    CloudTarget target = target_with(std::move(auth));
    target.personal = true;
    return target;
}

CloudTarget vault_cloud_target(SyncAuth auth) {
    CloudTarget target = target_with(std::move(auth));
    target.vault = true;
    return target;
}

std::string scope_endpoint_url(const CloudTarget& target, std::string_view op) {
    std::string_view base = target.auth.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    switch (target.kind()) {
        case CloudKind::Personal: return fmt::format("{}/sync/personal/{}", base, op);
        case CloudKind::Vault: return fmt::format("{}/sync/vault/{}", base, op);
        case CloudKind::Team: return fmt::format("{}/sync/team/{}/{}", base, target.server_scope_id, op);
        case CloudKind::Workspace: break;
    }
    return fmt::format("{}/workspaces/{}/sync/{}", base, target.server_scope_id, op);
}

// Appends to whatever headers the request already has, so a second call would duplicate them.
// Values are not checked here; send_cloud_request refuses those holding CR, LF or NUL.
CloudRequest cloud_request_headers(const CloudTarget& target, CloudRequest request) {
    request.headers.emplace_back("Authorization", "Bearer " + target.auth.bearer_token);
    request.headers.emplace_back("X-Client-Id", target.auth.client_id);
    request.headers.emplace_back("Accept", "application/json");
    if (target.kind() == CloudKind::Vault) request.headers.emplace_back("X-Zolvet-Vault-Format", "2");
    return request;
}

CloudRequest cloud_get(const CloudTarget& target, std::string_view op,
                       const std::vector<std::pair<std::string, std::string>>& query) {
    CloudRequest request;
    request.url = scope_endpoint_url(target, op);
    for (std::size_t i = 0; i < query.size(); ++i) {
        // The first pair follows "?", later ones "&": the pairs (a, 1) and (b, x y) give
        // "?a=1&b=x+y".
        request.url += i == 0 ? '?' : '&';
        request.url += form_encode(query[i].first) + "=" + form_encode(query[i].second);
    }
    return cloud_request_headers(target, std::move(request));
}

CloudRequest cloud_post_json(const CloudTarget& target, std::string_view op, const Json& body) {
    CloudRequest request;
    request.method = "POST";
    request.url = scope_endpoint_url(target, op);
    request.body = to_compact(body);
    return cloud_request_headers(target, std::move(request));
}

Json cloud_push_op(const CloudTarget& target, const OutboxEntry& row) {
    return wire_op(target.cloud_workspace_uid, row, client_now_ms());
}

Json cloud_push_op_taking_fields(const CloudTarget& target, OutboxEntry& row) {
    // Only the fields leave the row; its entity type and id stay, and local_entity_id_for_ack
    // still needs them once the reply arrives.
    Json fields = std::exchange(row.fields, Json());
    return wire_op(target.cloud_workspace_uid, row, std::move(fields), client_now_ms());
}

std::string local_entity_id_for_ack(const CloudTarget& target, std::string_view acked_entity_id,
                                    const std::vector<OutboxEntry>& batch) {
    // Without a "workspaces" row in the batch, even the matching uid falls through and is returned
    // unchanged.
    if (acked_entity_id == target.cloud_workspace_uid && !batch.empty()) {
        for (const auto& row : batch) {
            if (row.entity_type == "workspaces") return row.entity_id;
        }
    }
    return std::string(acked_entity_id);
}

std::string first_characters(std::string_view body, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t taken = 0; at < body.size() && taken < limit; ++taken) {
        char32_t cp = 0;
        std::size_t len = zolvet::detail::decode_utf8_at(body, at, cp);
        if (len == 0) return {};
        at += len;
    }
    // The part beyond the limit is checked too, so a bad byte anywhere empties the result instead
    // of depending on where the cut falls.
    if (!is_valid_utf8(body.substr(at))) return {};
    return std::string(body.substr(0, at));
}

TargetError classify_unauthorized(std::string_view body) {
    // A plain search for the quoted word, without parsing the JSON, so it matches at any depth and
    // as a key as well as a value.
    if (body.find("\"device_revoked\"") != std::string_view::npos) {
        return TargetError::server("401: " + first_characters(body, kErrorBodyCharacters));
    }
    return TargetError::auth();
}

void check_cloud_status(const CloudResponse& response) {
    const long status = response.status;
    if (status >= 200 && status <= 299) return;
    // An error body that could not be read to its end counts as empty.
    std::string_view body = response.body_failure ? std::string_view() : std::string_view(response.body);
    // Handled before the general message is built; a 401 whose body broke off has an empty body
    // here and therefore becomes Auth.
    if (status == 401) throw classify_unauthorized(body);
    std::string message = fmt::format("{} {}: {}", status, http::reason_phrase(status),
                                      first_characters(body, kErrorBodyCharacters));
    // These four keep their number in the error's status(). Any other failure, such as 302 or 500,
    // becomes Server, where the number survives only in the text.
    if (status == 403 || status == 404 || status == 413 || status == 422) {
        throw TargetError::rejected(static_cast<std::uint16_t>(status), std::move(message));
    }
    throw TargetError::server(std::move(message));
}

}  // namespace zolvet::sync
