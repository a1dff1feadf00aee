/*
 * Serves two commands: one lists the saved host keys as a JSON array, on the blocking pool because
 * it reads the store, and the other hands the user's answer to the open host-key question.
 */
#include "ssh/known_hosts/commands.h"

#include <cstdint>

#include "core/error.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "ssh/known_hosts/prompt.h"
#include "ssh/known_hosts/store.h"

namespace zolvet::ssh {
namespace {

Json known_hosts_list(lib::Invocation& in) {
    std::filesystem::path path = known_hosts_path(in.app());
    Json out = Json::array();
    for (const KnownHost& entry : list_known_hosts(path)) out.push_back(known_host_json(entry));
    return out;
}

Json host_key_respond(lib::Invocation& in) {
    auto request_id = in.arg<std::uint64_t>("requestId");
    auto accept = in.arg<bool>("accept");
    // An id already answered fails here too, because the first answer removes the question.
    if (!answer_host_key_prompt(request_id, accept)) throw Error("host key request not found (it may have timed out)");
    return nullptr;
}

}  // namespace

void register_known_hosts_commands(lib::CommandRegistry& commands) {
    commands.bind("ssh_known_hosts_list", lib::on_blocking_pool(&known_hosts_list));
    commands.bind("ssh_host_key_respond", &host_key_respond);
}

}  // namespace zolvet::ssh
