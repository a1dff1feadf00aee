/*
 * Turns a proposal's state into the JSON an agent polls for. Waiting and running give the same
 * pending answer, so the agent cannot tell whether approval has been given. The two streams of a
 * completed run are cut separately, each with its own limit.
 */
#include "mcp/guard/result_answer.h"

#include <vector>

#include "core/white_space.h"

namespace zolvet::mcp::guard {

std::pair<std::string, bool> truncate_command_output(std::string_view text) {
    // Byte offsets of every character's start, so head and tail are cut on
    // character boundaries; a stray byte of invalid UTF-8 counts as one.
    std::vector<std::size_t> starts;
    for_each_code_point(text, [&](char32_t, std::string_view bytes) {
        starts.push_back(static_cast<std::size_t>(bytes.data() - text.data()));
    });
    std::size_t count = starts.size();
    // Past this check both offsets used below are in range; empty text returns here.
    if (count <= kMaxAnswerChars) return {std::string(text), false};
    // With 20,000 characters, the head is 0 to 10,921, the tail starts at 14,538 and the notice
    // reports 3,616 omitted. The notice comes on top of the 16,384 kept.
    std::string out(text.substr(0, starts[kAnswerHeadChars]));
    out += "\n\n\xe2\x80\xa6 [";
    out += std::to_string(count - kMaxAnswerChars);
    out += " characters omitted \xe2\x80\x94 the full output is in Zolvet's terminal tab] \xe2\x80\xa6\n\n";
    out += text.substr(starts[count - kAnswerTailChars]);
    return {std::move(out), true};
}

Json run_state_answer(const CommandRunState& state) {
    Json out = Json::object();
    if (std::holds_alternative<AwaitingApproval>(state) || std::holds_alternative<RunningCommand>(state)) {
        out["status"] = "pending";
        out["pollAfterSeconds"] = 5;
    } else if (const auto* refused = std::get_if<RefusedCommand>(&state)) {
        out["status"] = "refused";
        out["reason"] = refused->reason;
    } else if (const auto* failed = std::get_if<FailedCommand>(&state)) {
        out["status"] = "failed";
        out["reason"] = failed->reason;
    } else {
        // A state added to the variant without its own branch would land here and make std::get
        // throw.
        const CommandOutput& output = std::get<CompletedCommand>(state).output;
        auto [stdout_text, stdout_cut] = truncate_command_output(output.stdout_text);
        auto [stderr_text, stderr_cut] = truncate_command_output(output.stderr_text);
        out["status"] = "completed";
        out["exitCode"] = output.exit_code;
        out["stdout"] = std::move(stdout_text);
        out["stderr"] = std::move(stderr_text);
        out["outputTruncated"] = output.truncated || stdout_cut || stderr_cut;
    }
    return out;
}

}  // namespace zolvet::mcp::guard
