/*
 * Connects command names to handlers that read their arguments, call the one MockServerState held
 * under "state" and answer with its result as JSON.
 */
#include "mock/server/commands.h"

#include "lib/app.h"
#include "mock/server/dataset_reader.h"
#include "mock/server/state.h"

namespace zolvet::mock_server {
namespace {

Json mock_start(lib::Invocation& in) {
    auto dataset = in.arg<MockDataset>("dataset");
    auto preferred_port = in.opt<std::uint16_t>("preferredPort");
    auto state = in.state<MockServerState>("state");
    return to_json(state->start(std::move(dataset), preferred_port));
}

Json mock_stop(lib::Invocation& in) {
    in.state<MockServerState>("state")->stop();
    // Stopping has no result to report, so the answer is JSON null.
    return nullptr;
}

Json mock_status(lib::Invocation& in) { return to_json(in.state<MockServerState>("state")->status()); }

Json mock_reload(lib::Invocation& in) {
    // Decoded before the state is called, so a dataset the reader refuses leaves the server's
    // present one in place.
    auto dataset = in.arg<MockDataset>("dataset");
    return to_json(in.state<MockServerState>("state")->reload(std::move(dataset)));
}

}  // namespace

void register_mock_commands(lib::CommandRegistry& commands) {
    commands.bind("mock_start", &mock_start);
    commands.bind("mock_stop", &mock_stop);
    commands.bind("mock_status", &mock_status);
    commands.bind("mock_reload", &mock_reload);
}

}  // namespace zolvet::mock_server
