/*
 * Assembles the built-in application context and runs that work on a separate thread with a chosen
 * stack size. build_context mostly stores views and pointers to static data, so the context is
 * cheap to move but depends on that data staying alive. The thread hands back either a context or
 * a failure text through a job on the caller's stack, and the start-up form turns a failure into a
 * message and an exit.
 */
#include "generated/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "generated/csp.h"

namespace zolvet::generated {
namespace detail {
// Drawn at build time by the asset compiler; one byte more than the pixels
// for the literal's terminating NUL.
extern const unsigned char kDefaultWindowIconRgba[256 * 256 * 4 + 1];
}  // namespace detail

namespace {

// The configuration keeps only a span over this array, so it needs static storage.
constexpr WindowConfig kWindows[] = {kMainWindow};

Json plugin_config() {
    Json plugins = Json::object();
    plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"zolvet"})}}}, {"mobile", Json::array()}};
    // Wildcards of the file-system scope never match a leading ".".
    plugins["fs"] = {{"requireLiteralLeadingDot", true}};
    return plugins;
}

// Shared by the waiting caller and the thread. After the run either `context` is set or `failure`
// holds the text.
struct ThreadJob {
    std::function<AppContext()> build;
    std::optional<AppContext> context;
    std::string failure;
};

void* run_job(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // The thread's outermost frame: a failure becomes the job's answer.
    try {
        // An exception that left a thread's start function would end the whole process, so both
        // handlers below are needed.
        job->context = job->build();
    } catch (const std::exception& e) {
        job->failure = std::string("the generated application context failed during its creation: ") + e.what();
    } catch (...) {
        job->failure = "the generated application context failed during its creation";
    }
    return nullptr;
}

}  // namespace

IconImage default_window_icon() noexcept {
    return {std::span<const std::uint8_t>(detail::kDefaultWindowIconRgba, 256 * 256 * 4), 256, 256};
}

AppContext build_context(const AssetTable& assets) {
    AppContext c;
    c.config.windows = kWindows;
    c.config.content_security_policy = content_security_policy();
    c.config.bundle_icons = kBundleIcons;
    c.config.plugins = plugin_config();
    c.default_window_icon = default_window_icon();
    c.permissions.allowed = allowed_commands();
    c.permissions.denied = denied_commands();
    c.permissions.global_scope = &fs_global_scope();
    c.permissions.command_scope = &fs_command_scope;
    // Only the address is kept: the table must outlive the context.
    c.assets = &assets;
    return c;
}

std::variant<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build,
                                                              std::size_t stack_bytes) {
    ThreadJob job{std::move(build), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    // If the stack size is refused, "&&" skips the creation, and the attributes are destroyed on
    // either path.
    bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, &run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return std::string("unable to create thread with 8MiB stack");
    pthread_setname_np(thread, "app-context");
    // The job lives in this frame and is written by the thread without a lock, so the join must
    // come before the result is read and before this function returns.
    pthread_join(thread, nullptr);
    if (job.context) return std::move(*job.context);
    return job.failure;
}

AppContext build_context_or_exit() {
    auto result = build_context_on_thread([] { return build_context(embedded_assets()); });
    if (auto* context = std::get_if<AppContext>(&result)) return std::move(*context);
    std::fprintf(stderr, "%s\n", std::get<std::string>(result).c_str());
    std::exit(101);
}

}  // namespace zolvet::generated
