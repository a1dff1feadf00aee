// The tools the server runs itself: a name beginning with "media_" goes to
// the media tool, every other one to the terminal tools. Built at every
// start over the running application.
#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/tools/media_host.h"
#include "mcp/tools/media_upload.h"
#include "mcp/tools/terminal_tool_seam.h"
#include "lib/app.h"

namespace zolvet::mcp {
namespace {

class NativeTools final : public NativeToolHandler {
public:
    NativeTools(std::shared_ptr<MediaTool> media, std::shared_ptr<NativeToolHandler> terminal)
        : media_(std::move(media)), terminal_(std::move(terminal)) {}

    boost::asio::awaitable<NativeToolAnswer> call(std::string name, Json arguments) override {
        if (!name.starts_with("media_")) co_return co_await terminal_->call(std::move(name), std::move(arguments));
        // A media name the tool does not serve: not handled, which dispatch
        // answers as not ready.
        if (!media_ || !MediaTool::handles(name)) co_return NativeToolFailure{std::nullopt, "not handled"};
        MediaResult got = co_await media_->call(std::move(arguments));
        if (auto* error = std::get_if<MediaToolError>(&got)) {
            co_return NativeToolFailure{std::move(error->code), std::move(error->message)};
        }
        co_return std::move(std::get<Json>(got));
    }
    void stop() override { terminal_->stop(); }

private:
    std::shared_ptr<MediaTool> media_;
    std::shared_ptr<NativeToolHandler> terminal_;
};

}  // namespace

std::shared_ptr<NativeToolHandler> make_native_tool_handler(const NativeToolHost& host) {
    std::shared_ptr<MediaTool> media;
    if (host.app) media = std::make_shared<MediaTool>(app_media_host(*host.app), host.app->runtime());
    return std::make_shared<NativeTools>(std::move(media), make_terminal_tool_handler(host));
}

}  // namespace zolvet::mcp
