// Stands in for the terminal and media tools until they are built: every
// call is not ready. Replace this file by their definition of
// make_native_tool_handler().
#include "mcp/dispatch/native_tool_seam.h"

namespace zolvet::mcp {
namespace {

class NotReadyTools final : public NativeToolHandler {
public:
    boost::asio::awaitable<NativeToolAnswer> call(std::string, Json) override {
        co_return NativeToolFailure{std::nullopt, "native tools are not available"};
    }
    void stop() override {}
};

}  // namespace

std::shared_ptr<NativeToolHandler> make_native_tool_handler(const NativeToolHost&) {
    return std::make_shared<NotReadyTools>();
}

}  // namespace zolvet::mcp
