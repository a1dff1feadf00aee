// Stands in for the terminal tools until the terminal guard defines
// make_terminal_tool_handler(): every call is not ready.
#include "mcp/tools/terminal_tool_seam.h"

namespace zolvet::mcp {
namespace {

class NotReadyTerminalTools final : public NativeToolHandler {
public:
    boost::asio::awaitable<NativeToolAnswer> call(std::string, Json) override {
        co_return NativeToolFailure{std::nullopt, "terminal tools are not available"};
    }
    void stop() override {}
};

}  // namespace

std::shared_ptr<NativeToolHandler> make_terminal_tool_handler(const NativeToolHost&) {
    return std::make_shared<NotReadyTerminalTools>();
}

}  // namespace zolvet::mcp
