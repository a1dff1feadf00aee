/*
 * Turns the agent's terminal tool calls into proposals that a user must approve.
 * TerminalTools::call picks the tool by name; run_command and put_file validate their arguments,
 * pass check_terminal_connection and end in propose, which gives the broker the proposal and
 * returns an approval id for the agent to poll through command_result. Argument errors are
 * answered before the gate and write no audit record here, while a refusal at the gate is audited.
 * TerminalTools holds only the shared host and broker, so what must survive between calls lives in
 * those.
 */
#include "mcp/guard/tools/terminal_tools.h"

#include "core/base64.h"
#include "core/c_text.h"
#include "core/hex.h"
#include "core/white_space.h"
#include "mcp/connection_lookup.h"
#include "mcp/guard/result_answer.h"

namespace zolvet::mcp::guard {

namespace {

// Answers both an id that is off the allow-list and an allowed one that cannot be resolved, so the
// agent cannot tell the two apart.
constexpr std::string_view kNotAvailable =
    "That connection is not available over MCP. The user chooses which saved connections this server may use, on "
    "the Terminal section of Zolvet's MCP settings page; terminal_list_connections returns exactly those.";
constexpr std::string_view kVaultLocked =
    "The user's Vault is locked, so no connection can be opened. Ask them to unlock Zolvet's Vault and try again.";
constexpr std::string_view kVaultUpdateRequired =
    "The user's Vault was saved by a newer version of Zolvet, so this version cannot open it and no connection can "
    "be opened. Ask them to update Zolvet (unlocking will not help).";
constexpr std::string_view kBusy =
    "Another command is already waiting for the user's approval. Wait for it to be answered before proposing another "
    "one.";
constexpr std::string_view kRefused =
    "The user refused this command. Do not retry it and do not propose a variation of it \xe2\x80\x94 ask the user "
    "what they want instead.";
constexpr std::string_view kNotFound =
    "There is no such command. It was answered more than ten minutes ago, or the server was restarted.";

// The card shows the command and the path as they are: a bidirectional
// override or a control character (an escape sequence, a carriage return)
// could make it read other than what runs.
constexpr std::string_view kDisguised =
    " must not hold bidirectional controls, invisible characters or control characters other than tab and line "
    "feed: the user's approval card could not show it as it runs.";

ToolError invalid(std::string message) { return ToolError{"invalid_arguments", std::move(message)}; }

// Counts code points, not bytes, so text outside ASCII is not charged more: an e with an acute
// accent is two bytes in UTF-8 but adds one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

// Compares whole segments between slashes, so "/a/../b" is caught at its third segment while
// "/a/..b" passes. The last segment has no slash after it and is still tested before the loop
// ends.
bool has_dot_dot_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Adapts the connections hook to the TerminalHost interface. A found target is reduced to name,
// host, user name and port; a failed lookup is translated into the refusal that
// check_terminal_connection maps to an error code and an audit decision.
class AppTerminalHost final : public TerminalHost {
public:
    explicit AppTerminalHost(lib::App& app) : hook_(app) {}
    std::vector<AllowedConnection> allowed_connections() override { return hook_.allowed_connections(); }
    std::variant<ResolvedConnection, ConnectionRefusal> resolve_connection(const std::string& conn_id) override {
        ConnectionLookup found = hook_.lookup(conn_id);
        if (const auto* target = std::get_if<ConnectionTarget>(&found)) {
            return ResolvedConnection{target->name, target->host, target->username, target->port};
        }
        switch (std::get<ConnectionStatus>(found)) {
            case ConnectionStatus::VaultLocked: return ConnectionRefusal::VaultLocked;
            case ConnectionStatus::VaultUpdateRequired: return ConnectionRefusal::VaultUpdateRequired;
            case ConnectionStatus::Unavailable: break;
        }
        return ConnectionRefusal::NotAvailable;
    }
    bool terminal_visible_tab() override { return hook_.terminal_visible_tab(); }

private:
    TerminalConnectionsHook hook_;
};

}  // namespace

std::shared_ptr<TerminalHost> make_app_terminal_host(lib::App& app) { return std::make_shared<AppTerminalHost>(app); }

// A missing key, a value of another type and an empty string look the same to the caller. put_file
// relies on this when it treats an empty content as not sent.
std::string text_argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The signed branch accepts non-negative values that are stored as signed integers. A negative
// number, a fraction or a numeric string counts as absent, so timeoutSeconds of -5 gives the
// default of 30 seconds, not the minimum of 1.
std::optional<std::uint64_t> count_argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::chrono::seconds command_time_limit(std::optional<std::uint64_t> seconds) {
    if (!seconds) return std::chrono::seconds(30);
    if (*seconds == 0) return std::chrono::seconds(1);
    // The cap is applied while the value is still unsigned 64-bit; converting first could turn a
    // huge request into a negative duration.
    return std::chrono::seconds(std::min<std::uint64_t>(*seconds, 300));
}

std::optional<std::string> decode_content_base64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') compact.push_back(c);
    }
    constexpr std::pair<Base64Alphabet, Base64Padding> kForms[] = {
        {Base64Alphabet::Standard, Base64Padding::Required},
        {Base64Alphabet::Standard, Base64Padding::None},
        {Base64Alphabet::UrlSafe, Base64Padding::Required},
        {Base64Alphabet::UrlSafe, Base64Padding::None},
    };
    // The first form that decodes wins. "QUI=" fits the padded standard form and gives "AB"; "QUI"
    // lacks the padding and is left to the second form; "-_8" uses characters outside the standard
    // alphabet, so only a URL-safe form can take it.
    for (auto [alphabet, padding] : kForms) {
        if (std::optional<std::string> bytes = decode_base64(compact, alphabet, padding)) return bytes;
    }
    return std::nullopt;
}

ToolAnswer TerminalTools::call(std::string_view name, const Json& arguments) {
    if (name == "terminal_list_connections") return list_connections();
    if (name == "terminal_run_command") return run_command(arguments);
    if (name == "terminal_put_file") return put_file(arguments);
    if (name == "terminal_command_result") return command_result(arguments);
    return NotHandled{};
}

// Lists what the allow-list holds after parsing, without resolving any connection. A listed entry
// can therefore still be refused later, for example while the vault is locked. An empty list gives
// an empty array, not an error.
ToolAnswer TerminalTools::list_connections() {
    Json connections = Json::array();
    for (const AllowedConnection& entry : parse_allowlist_entries(host_->allowed_connections())) {
        Json item = Json::object();
        item["connId"] = entry.id;
        item["name"] = entry.name;
        connections.push_back(std::move(item));
    }
    Json out = Json::object();
    out["connections"] = std::move(connections);
    return out;
}

std::variant<ResolvedConnection, ToolError> TerminalTools::check_terminal_connection(const std::string& conn_id,
                                                                                     const std::string& command) {
    // Read once, so the permission check and the name lookup below work on the same list even if
    // the settings change meanwhile. The list is checked before resolve_connection, so an id that
    // is not allowed never reaches the vault and learns nothing about its state.
    std::vector<AllowedConnection> allowed = host_->allowed_connections();
    if (!is_connection_allowed(allowed, conn_id)) {
        broker_->audit_refused_request(conn_id, "", command, Decision::NotAllowed);
        return ToolError{"connection_not_available", std::string(kNotAvailable)};
    }
    // The parsed entries are compared with the trimmed id because this method is public and may
    // receive one with white space around it. The name found here serves only the audit records of
    // the refusals below.
    std::string_view trimmed = trim_white_space(conn_id);
    std::string conn_name;
    for (const AllowedConnection& entry : parse_allowlist_entries(allowed)) {
        if (entry.id == trimmed) {
            conn_name = entry.name;
            break;
        }
    }
    auto resolved = host_->resolve_connection(conn_id);
    // Success writes no audit record here; the request goes on to the broker through propose.
    if (auto* connection = std::get_if<ResolvedConnection>(&resolved)) return std::move(*connection);
    switch (std::get<ConnectionRefusal>(resolved)) {
        case ConnectionRefusal::VaultLocked:
            broker_->audit_refused_request(conn_id, conn_name, command, Decision::VaultLocked);
            return ToolError{"vault_locked", std::string(kVaultLocked)};
        case ConnectionRefusal::VaultUpdateRequired:
            broker_->audit_refused_request(conn_id, conn_name, command, Decision::VaultUpdateRequired);
            return ToolError{"vault_update_required", std::string(kVaultUpdateRequired)};
        case ConnectionRefusal::NotAvailable: break;
    }
    broker_->audit_refused_request(conn_id, conn_name, command, Decision::NotAllowed);
    return ToolError{"connection_not_available", std::string(kNotAvailable)};
}

ToolAnswer TerminalTools::propose(const std::string& conn_id, const ResolvedConnection& connection,
                                  const std::string& command, std::chrono::seconds timeout,
                                  std::optional<FileWrite> file) {
    // The broker's own clock stamps the proposal, so its time is on the same scale as the broker's
    // other times.
    Clock::time_point now = broker_->now();
    bool visible = host_->terminal_visible_tab();
    ApprovalBroker::Proposal proposal =
        broker_->request_terminal_approval(conn_id, connection, command, timeout, now, visible, std::move(file));
    // The broker answers with one of three alternatives. Once Stopped and Busy are ruled out, only
    // the prompt is left, which is what makes the std::get below valid.
    if (std::holds_alternative<ApprovalBroker::Stopped>(proposal)) return NotHandled{};
    if (std::holds_alternative<ApprovalBroker::Busy>(proposal)) return ToolError{"busy", std::string(kBusy)};
    // This answer means that the user is being asked, not that anything ran. The approvalId is the
    // only handle on the outcome, and the agent must send it back to terminal_command_result.
    Json out = Json::object();
    out["status"] = "awaiting_approval";
    out["approvalId"] = std::get<ApprovalPrompt>(proposal).approval_id;
    out["expiresInSeconds"] = 120;
    out["pollAfterSeconds"] = 5;
    return out;
}

ToolAnswer TerminalTools::run_command(const Json& arguments) {
    std::string conn_id(trim_white_space(text_argument(arguments, "connId")));
    std::string command = text_argument(arguments, "command");
    // Trimming serves only the emptiness test. The command goes on exactly as sent, so that the
    // approval, the audit record and the run concern the same text.
    if (trim_white_space(command).empty()) return invalid("command must not be empty.");
    if (has_disguising_char(command)) return invalid("command" + std::string(kDisguised));
    // Exactly 16384 characters pass and 16385 do not. In UTF-8 an accepted command can take up to
    // 65536 bytes, so buffers must not be sized from this limit.
    if (char_count(command) > kMaxCommandChars) {
        return invalid("command is longer than " + std::to_string(kMaxCommandChars) + " characters.");
    }
    std::chrono::seconds timeout = command_time_limit(count_argument(arguments, "timeoutSeconds"));
    auto checked = check_terminal_connection(conn_id, command);
    if (auto* error = std::get_if<ToolError>(&checked)) return std::move(*error);
    return propose(conn_id, std::get<ResolvedConnection>(checked), command, timeout, std::nullopt);
}

ToolAnswer TerminalTools::put_file(const Json& arguments) {
    std::string conn_id(trim_white_space(text_argument(arguments, "connId")));
    std::string path(trim_white_space(text_argument(arguments, "path")));
    std::optional<std::uint32_t> mode;
    // JSON has no octal numbers, so permissions 755 arrive as decimal 493 (7*64 + 5*8 + 5).
    // Without a usable number the mode stays unset, and the description then names none.
    if (auto m = count_argument(arguments, "mode")) mode = static_cast<std::uint32_t>(*m & 0xFFFF'FFFFu);
    std::string content = text_argument(arguments, "content");
    std::string content_base64 = text_argument(arguments, "contentBase64");
    if (!content.empty() && !content_base64.empty()) {
        return invalid("send either content (text) or contentBase64 (any bytes), not both.");
    }
    // Both input forms end up as raw bytes here, so the size limit, the digest and the preview
    // treat them alike. If neither was sent this stays empty and is refused after the path checks.
    std::string bytes;
    if (!content.empty()) {
        bytes = std::move(content);
    } else if (!content_base64.empty()) {
        std::optional<std::string> decoded = decode_content_base64(content_base64);
        if (!decoded) return invalid("contentBase64 is not valid base64.");
        bytes = std::move(*decoded);
    }
    // Emptiness is tested first because front() on an empty string is undefined behaviour.
    if (path.empty() || path.front() != '/') {
        return invalid("path must be absolute, so the card can say exactly where the file lands.");
    }
    // The path is judged as text, without asking the remote host. "/srv/../etc/x" would read as a
    // file under /srv and land in /etc, and a NUL would end the path early wherever it is read as
    // a C string.
    if (holds_nul(path) || has_dot_dot_segment(path)) {
        return invalid("path must not contain .. segments.");
    }
    if (has_disguising_char(path)) return invalid("path" + std::string(kDisguised));
    if (bytes.empty()) {
        return invalid("send the file as content (text) or contentBase64 (any bytes); neither was present.");
    }
    // The limit counts decoded bytes. A file of exactly 262144 bytes passes, although its padded
    // base64 text is 349528 characters long.
    if (bytes.size() > kMaxPutFileBytes) {
        return invalid("file is " + std::to_string(bytes.size()) + " bytes and the limit for one write is " +
                       std::to_string(kMaxPutFileBytes) + ". Use a command for anything larger.");
    }
    // Hashes the decoded bytes that will be written. The preview gets the full digest, while the
    // description carries its first 16 hex digits to stay short.
    std::string digest = sha256_hex(bytes);
    // The bits a write sets are part of what the user approves (setuid and
    // setgid above all), so card and audit line both name them.
    std::string description =
        "put_file " + path + " (" + std::to_string(bytes.size()) + " bytes, sha256 " + digest.substr(0, 16);
    if (mode) description += ", mode " + octal_mode(*mode);
    description += ")";
    // The description takes the place of a command at the gate and in the proposal, so file writes
    // share the approval and audit path of commands.
    auto checked = check_terminal_connection(conn_id, description);
    if (auto* error = std::get_if<ToolError>(&checked)) return std::move(*error);
    FileWrite file;
    // The preview must be built before the content is moved into the proposal two lines below;
    // afterwards bytes no longer holds the file.
    file.shown = build_file_preview(path, bytes, digest);
    file.path = path;
    file.content = std::move(bytes);
    file.mode = mode;
    return propose(conn_id, std::get<ResolvedConnection>(checked), description, kPutFileTimeout, std::move(file));
}

ToolAnswer TerminalTools::command_result(const Json& arguments) {
    std::string approval_id = text_argument(arguments, "approvalId");
    std::optional<CommandRunState> state = broker_->poll_terminal_approval(approval_id);
    if (!state) return ToolError{"not_found", std::string(kNotFound)};
    Json answer = run_state_answer(*state);
    // A refusal is turned from a state into a tool error, so the agent reads it as a failure with
    // the instruction not to retry. The other states are returned as they are.
    if (answer["status"] == "refused") return ToolError{"refused", std::string(kRefused)};
    return answer;
}

}  // namespace zolvet::mcp::guard
