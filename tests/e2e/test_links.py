"""Deep links, the content-link inbox and workspace folder registration,
driven through zolvet-host's injected shell events."""
import time

SHARE_DECODED = "abc def"


def link_events(host):
    """The events after start-up: the setup step shows main and builds the tray."""
    host.wait_event("host:window", lambda p: p == {"label": "main", "action": "show"})
    host.wait_event("host:tray")
    return host.events()


def test_second_start_emits_at_once_and_brings_the_window_forward(host):
    host.shell("second-start", args=["/usr/bin/zolvet", "zolvet://share/abc%20def", "zolvet://join-team?token=x&token=y"])
    # Shell lines are handled in order on the main thread: the events are out
    # before the next call is even read.
    assert host.call("deep_link_take_pending") == []
    # The window comes forward after the last argument was routed.
    assert [e["event"] for e in link_events(host)] == ["share-link-opened", "team-invite-opened", "host:window"]
    assert host.wait_event("share-link-opened")["payload"] == SHARE_DECODED
    assert host.wait_event("team-invite-opened")["payload"] == "x"
    assert host.wait_event("host:window")["payload"] == {"label": "main", "action": "focus"}


def test_second_start_without_links_only_focuses(host):
    host.shell("second-start", args=["/usr/bin/zolvet", "--autostart"])
    assert host.call("deep_link_take_pending") == []
    assert [e["event"] for e in link_events(host)] == ["host:window"]


def test_start_links_queue_content_at_once_and_emit_the_rest_after_the_delay(start_host):
    started = time.monotonic()
    h = start_host(args=["zolvet://documents/personal/d1", "zolvet://share/s%2F1",
                         "zolvet://reset-password/?token=t1&email=a%40b.c", "--autostart"])
    # The content link was queued during setup, before anyone asked.
    assert h.call("deep_link_take_pending") == [
        {"kind": "document", "scope": "personal", "scopeId": None, "docId": "d1"}]
    assert h.wait_event("share-link-opened")["payload"] == "s/1"
    # Emitted no earlier than 800 ms after setup (a lower bound: setup
    # happens after the process was started).
    assert time.monotonic() - started >= 0.8
    assert h.wait_event("reset-password-opened")["payload"] == {"token": "t1", "email": "a@b.c"}
    assert h.events("content-link-pending")


def test_start_links_are_emitted_even_when_input_ends_at_once(start_host):
    h = start_host(args=["zolvet://network/n1"])
    assert h.close() == 0
    assert [e["payload"] for e in h.events("network-link-opened")] == ["n1"]


def test_links_while_running_focus_first_then_emit(host):
    host.shell("deep-link", urls=["zolvet://network/n1", "zolvet://boards/personal/b1", "zolvet://nothing"])
    assert host.call("deep_link_take_pending") == [
        {"kind": "board", "scope": "personal", "boardId": "b1", "taskId": None}]
    events = [(e["event"], e["payload"]) for e in link_events(host)]
    focus = ("host:window", {"label": "main", "action": "focus"})
    assert events == [focus, ("network-link-opened", "n1"), focus, ("content-link-pending", None)]


def test_content_links_queue_in_order_and_drain_once(host):
    links = [
        "zolvet://documents/team:t-1/abc",
        "zolvet://boards/personal/b1/tasks/t1/",
        "zolvet://documents/personal/u_1/doc.1:2",
        "zolvet://documents/personal%2Fu_1/doc.1:2",  # the same document again
        "zolvet-e2e://boards/team:t.1/b2",
        "zolvet://boards/device/b1",                  # not a content link
    ]
    host.shell("deep-link", urls=links[:3])
    host.shell("second-start", args=["/usr/bin/zolvet", *links[3:]])
    assert host.call("deep_link_take_pending") == [
        {"kind": "document", "scope": "team:t-1", "scopeId": None, "docId": "abc"},
        {"kind": "board", "scope": "personal", "boardId": "b1", "taskId": "t1"},
        {"kind": "document", "scope": "personal", "scopeId": "u_1", "docId": "doc.1:2"},
        {"kind": "board", "scope": "team:t.1", "boardId": "b2", "taskId": None},
    ]
    assert host.call("deep_link_take_pending") == []
    # Announced once per content link, duplicates included.
    assert len(host.events("content-link-pending")) == 5


def test_inbox_holds_32_links(host):
    host.shell("deep-link", urls=[f"zolvet://documents/personal/d{i}" for i in range(33)])
    taken = host.call("deep_link_take_pending")
    assert [link["docId"] for link in taken] == [f"d{i}" for i in range(32)]
    host.shell("deep-link", urls=["zolvet://documents/personal/d32"])
    assert [link["docId"] for link in host.call("deep_link_take_pending")] == ["d32"]


def test_register_workspace_scope_refuses_root_home_and_own_data(host, tmp_path):
    data_dir = host.data_dir
    data_dir.mkdir(parents=True, exist_ok=True)
    project = tmp_path / "projects" / "api"
    project.mkdir(parents=True)
    (tmp_path / ".ssh").mkdir()

    refusals = {
        "/": "workspace_scope_refused: a drive or filesystem root cannot be a workspace folder",
        str(tmp_path): "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder",
        str(tmp_path / ".ssh"): "workspace_scope_refused: a hidden or application folder in your home "
                                "(.ssh, AppData, Library, ...) cannot be a workspace folder",
        str(data_dir): "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder",
        str(data_dir.parent): "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder",
        "projects/api": "workspace_scope_refused: the folder path must be absolute, without \"..\"",
        str(project) + "/../api": "workspace_scope_refused: the folder path must be absolute, without \"..\"",
        str(tmp_path / "missing"): f"Path is not a directory: {tmp_path / 'missing'} (No such file or directory)",
    }
    for root_path, text in refusals.items():
        assert host.error_of("register_workspace_scope", {"rootPath": root_path}) == text, root_path

    assert host.call("register_workspace_scope", {"rootPath": str(project)}) is None
    assert host.call("register_workspace_scope", {"rootPath": str(project) + "/"}) is None


def test_a_registered_folder_opens_to_the_file_system_plugin(host, tmp_path):
    project = tmp_path / "projects" / "api"
    project.mkdir(parents=True)
    (project / "readme.md").write_text("hello")
    link = tmp_path / "api-link"
    link.symlink_to(project)
    gitignore = str(project / ".gitignore")
    readme = str(project / "readme.md")
    assert host.error_of("plugin:fs|read_text_file", {"path": readme}) == "forbidden path: " + readme

    assert host.call("register_workspace_scope", {"rootPath": str(link)}) is None
    assert host.call("plugin:fs|read_text_file", {"path": readme}) == "hello"
    # The .gitignore is reachable even when it is created after registration.
    assert host.call("plugin:fs|write_text_file", {"path": gitignore, "data": "target/"}) is None
    assert (project / ".gitignore").read_text() == "target/"

    # Only the canonical folder was opened: the link, re-pointed, leads nowhere allowed.
    other = tmp_path / "projects" / "other"
    other.mkdir()
    (other / "secret.txt").write_text("s")
    link.unlink()
    link.symlink_to(other)
    through_link = str(link / "secret.txt")
    assert host.error_of("plugin:fs|read_text_file", {"path": through_link}) == "forbidden path: " + through_link
