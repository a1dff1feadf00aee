// The approval notifier against a shell stand-in that records its requests
// and can refuse notifications.
#include "mcp/approval_notifier.h"

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "server_fixture.h"

namespace zolvet::mcp {
namespace {

// Only focusing the main window, asking for attention and showing a notification leave a trace in
// calls, as one text each. The vector therefore shows both which of these were used and in which
// order.
class RecordingShell final : public platform::Shell {
public:
    void focus_main_window() override { calls.push_back("focus_main_window"); }
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void request_exit(int) override {}
    // No label but "main" is ever known here, and that one only while main_open is true.
    bool has_window(std::string_view label) override { return main_open && label == "main"; }
    void create_preview_window(const platform::PreviewWindow&) override {}
    void navigate_window(std::string_view, std::string_view) override {}
    void restore_window(std::string_view) override {}
    void focus_window(std::string_view) override {}
    void request_attention(std::string_view label) override { calls.push_back("attention:" + std::string(label)); }
    void print_window(std::string_view) override {}
    void set_badge(std::string_view, std::uint32_t, const platform::RgbaImage*) override {}
    void show_notification(const platform::ChatNotification& n, std::function<void()>) override {
        // The call is recorded before the possible throw, so a refused notification still appears
        // in the list.
        calls.push_back("notification:" + n.title + "|" + n.body);
        if (refuse_notifications) throw Error("notifications are off");
    }
    void install_tray(const platform::TraySpec&, std::function<void(std::string_view)>) override {}
    void pick_folder(std::string, std::function<void(std::optional<std::string>)>) override {}
    void confirm_warning(std::string, std::string, std::string, std::string,
                         std::function<void(std::optional<std::string>)>) override {}

    std::vector<std::string> calls;
    bool main_open = true;
    bool refuse_notifications = false;
};

// The app is built from the runtime, the emitter and the address of the shell, and the notifier
// from the app. Members are built in the order they are declared, so this order must stay.
struct Notifying {
    zolvet::test::TempDir dir;
    test::RecordingEmitter emitter;
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    RecordingShell shell;
    lib::App app{runtime, emitter, lib::AppPaths{dir.path() / "data", dir.path() / "config", dir.path() / "cache"}, &shell};
    ApprovalNotifier notifier{app};
    // The body of the destructor runs before any member is destroyed, so the runtime is shut down
    // while the app, shell and emitter still exist.
    ~Notifying() { runtime.shutdown(); }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& [name, payload] : emitter.events()) out.push_back(name);
        return out;
    }
};

TEST(McpApprovalNotifier, PendingApprovalBringsTheWindowBackAndNotifies) {
    Notifying n;
    Json approval = {{"approvalId", "a1"}, {"connId", "c"}, {"command", "ls"}};
    n.shell.refuse_notifications = true;  // only a diagnostic: the rest still happens
    n.notifier.announce_pending_approval(approval);
    // The event carries the approval unchanged, and it is the only one emitted.
    EXPECT_EQ(n.emitter.events(), (std::vector<std::pair<std::string, Json>>{{"mcp:terminal_approval", approval}}));
    // The notification entry stands last although the shell threw on it. That the announcing call
    // returned at all shows that the notifier keeps the refusal to itself.
    EXPECT_EQ(n.shell.calls, (std::vector<std::string>{"focus_main_window", "attention:main",
                                                       "notification:Zolvet|A command is waiting for your approval."}));
}

TEST(McpApprovalNotifier, CancelledAndAutoApprovedOnlyEmit) {
    Notifying n;
    n.notifier.announce_approval_cancelled("a7");
    Json approval = {{"approvalId", "a8"}};
    n.notifier.announce_auto_approved(approval);
    // A cancellation gets only an id and wraps it in an object, while an automatic approval passes
    // its whole object on.
    EXPECT_EQ(n.emitter.events(), (std::vector<std::pair<std::string, Json>>{
                                      {"mcp:terminal_approval_cancelled", Json{{"approvalId", "a7"}}},
                                      {"mcp:terminal_auto_approved", approval}}));
    EXPECT_TRUE(n.shell.calls.empty());
}

}  // namespace
}  // namespace zolvet::mcp
