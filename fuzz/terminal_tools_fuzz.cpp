// The terminal tools' reading of an agent's arguments, with the file preview
// the approval card shows. Any bytes as the arguments object: a call answers
// a result, a tool error or not handled, never a crash; the preview of any
// content stays within its line and character budget.
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/guard/approval/file_preview.h"
#include "mcp/guard/tools/terminal_tools.h"

using namespace zolvet::mcp::guard;

namespace {

struct OpenHost final : TerminalHost {
    std::vector<zolvet::mcp::AllowedConnection> allowed_connections() override { return {{"c1", "Box", std::nullopt}}; }
    std::variant<ResolvedConnection, ConnectionRefusal> resolve_connection(const std::string&) override {
        return ResolvedConnection{"Box", "127.0.0.1", "u", 22};
    }
    bool terminal_visible_tab() override { return false; }
};

struct NoRunner final : CommandRunner {
    boost::asio::awaitable<RunResult> run_command(std::string, std::string, std::chrono::seconds, bool) override {
        co_return std::string("not run");
    }
    boost::asio::awaitable<RunResult> put_file(std::string, std::string, std::string,
                                               std::optional<std::uint32_t>) override {
        co_return std::string("not run");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = zolvet::fuzz::as_text(data, size);

    FilePreview preview = build_file_preview("/p", input, "");
    FUZZ_CHECK(preview.bytes == input.size());
    std::size_t lines = 0;
    for (char c : preview.preview) lines += c == '\n';
    FUZZ_CHECK(lines <= kPreviewLines);
    FUZZ_CHECK(preview.preview.size() <= 3 * kPreviewChars + kPreviewLines + 64);

    std::optional<zolvet::Json> args = zolvet::try_parse_strict(input);
    if (!args) return 0;
    auto broker = ApprovalBroker::create(BrokerParts{nullptr, nullptr, std::make_shared<NoRunner>(), 1,
                                                     [](boost::asio::awaitable<void>) {}});
    TerminalTools tools(std::make_shared<OpenHost>(), broker);
    for (std::string_view name : {"terminal_run_command", "terminal_put_file", "terminal_command_result"}) {
        ToolAnswer answer = tools.call(name, *args);
        if (auto* error = std::get_if<ToolError>(&answer)) FUZZ_CHECK(!error->code.empty());
        // Free the waiting slot for the next tool.
        if (auto* json = std::get_if<zolvet::Json>(&answer); json && json->contains("approvalId")) {
            broker->resolve_terminal_approval((*json)["approvalId"].get<std::string>(), false, false, false);
        }
    }
    return 0;
}
