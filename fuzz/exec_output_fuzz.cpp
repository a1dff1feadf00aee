// The output of a command run over an SSH exec channel, as it is read in
// pieces from its two streams and answered (exec_output_json). Input:
// records of a control byte (bit 0: the stream; the other bits: how many
// times the piece is read, so that a small input can pass the 256 KB cut),
// a length byte and that many bytes. Each stream keeps at most the limit,
// is cut exactly when more came, and is answered as UTF-8 text that any
// JSON writer takes; bytes that are valid UTF-8 and fit come back as sent
// (also when they end with the note of a cut), and a cut adds its note.
#include <string>

#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "ssh/exec/exec_run.h"

using namespace zolvet;

namespace {

constexpr std::string_view kCutNote = "\n[output truncated at 256 KB]";

void check_stream(const std::string& kept, const std::string& sent, bool truncated, const std::string& text) {
    FUZZ_CHECK(kept.size() <= ssh::kExecStreamLimit);
    FUZZ_CHECK(truncated == (sent.size() > ssh::kExecStreamLimit));
    FUZZ_CHECK(sent.compare(0, kept.size(), kept) == 0);
    FUZZ_CHECK(is_valid_utf8(text));
    if (truncated) {
        FUZZ_CHECK(text.ends_with(kCutNote));
        FUZZ_CHECK(text.substr(0, text.size() - kCutNote.size()) == ssh::exec_stream_text(kept, false));
    }
    if (!truncated && is_valid_utf8(sent)) FUZZ_CHECK(text == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string kept[2], sent[2];
    bool truncated[2] = {false, false};
    std::size_t at = 1;
    while (at + 2 <= size) {
        const int stream = data[at] & 1;
        const int times = 1 + (data[at] >> 1);
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::string_view piece = fuzz::as_text(data + at + 2, length);
        at += 2 + length;
        for (int i = 0; i < times; ++i) {
            if (!ssh::append_exec_bytes(kept[stream], piece)) truncated[stream] = true;
            if (sent[stream].size() <= ssh::kExecStreamLimit) sent[stream] += piece;
        }
    }
    ssh::ExecOutput output;
    output.stdout_text = ssh::exec_stream_text(kept[0], truncated[0]);
    output.stderr_text = ssh::exec_stream_text(kept[1], truncated[1]);
    output.exit_code = static_cast<std::int8_t>(data[0]);
    check_stream(kept[0], sent[0], truncated[0], output.stdout_text);
    check_stream(kept[1], sent[1], truncated[1], output.stderr_text);

    // Written and read back as the answer is (a large answer only costs time:
    // its text was checked above).
    if (output.stdout_text.size() + output.stderr_text.size() > 16 * 1024) return 0;
    Json answer = ssh::exec_output_json(output);
    const std::string text = answer.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    std::optional<Json> back = try_parse_strict(text);
    FUZZ_CHECK(back && (*back)["stdout"] == output.stdout_text && (*back)["stderr"] == output.stderr_text &&
               (*back)["exitCode"] == output.exit_code);
    return 0;
}
