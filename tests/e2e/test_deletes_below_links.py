"""Deleting commands and the first start never delete through a link that
stands where a folder of ours belongs: the user's files it points to stay."""
import pytest


LOOP = "Too many levels of symbolic links"


@pytest.fixture
def projects(tmp_path):
    """A folder of the user's, full of work a link may point to."""
    root = tmp_path / "projects"
    for rel in ["x/boards/b.json", "x/storage.json", "x/1.0.0/main.js", "c1_cert.pem", "boards/b.json"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("the user's own " + rel)
    return root


def files_of(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


ALL_FILES = ["boards/b.json", "c1_cert.pem", "x/1.0.0/main.js", "x/boards/b.json", "x/storage.json"]


def link_in_place(data, rel, target):
    link = data / rel
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target, target_is_directory=True)


# (folder made a link, command, arguments, error text or None for null)
CASES = [
    ("users/_local/extensions", "delete_extension_bundle", {"slug": "x"}, None),
    ("users/_local/extensions", "task_board_delete", {"slug": "x", "boardId": "b"},
     f"Failed to delete board: {LOOP} (os error 40)"),
    ("users/_local/extensions/x", "task_board_delete", {"slug": "x", "boardId": "b"},
     f"Failed to delete board: {LOOP} (os error 40)"),
    ("users/_local/certs", "delete_certificate_file", {"certId": "c1"},
     f"Failed to read certs directory: {LOOP}"),
    ("extensions", "delete_extension_bundle", {"slug": "x"}, f"Failed to remove extension bundle: {LOOP}"),
]


@pytest.mark.parametrize("linked,cmd,args,error", CASES, ids=[f"{c[1]}-{c[0]}" for c in CASES])
def test_deleting_commands_refuse_a_linked_folder_of_ours(start_host, tmp_path, projects, linked, cmd, args, error):
    link_in_place(tmp_path / "data" / "com.zolvet.app", linked, projects / "x" if linked.endswith("/x") else projects)
    host = start_host()
    if error is None:
        assert host.call(cmd, args) is None
    else:
        assert host.error_of(cmd, args) == error
    assert files_of(projects) == ALL_FILES


def test_first_start_purge_leaves_a_linked_extensions_folder_alone(start_host, tmp_path, projects):
    data = tmp_path / "data" / "com.zolvet.app"
    data.mkdir(parents=True)
    (data / "extensions").symlink_to(projects, target_is_directory=True)
    (data / "certs").symlink_to(projects, target_is_directory=True)
    (data / "temp").mkdir()
    (data / "temp" / "responses").symlink_to(projects, target_is_directory=True)
    # Our own old folder of the root layout goes as before.
    (data / "scripts").mkdir()
    (data / "scripts" / "old.sql").write_text("select 1")
    host = start_host()
    assert host.call("task_board_list", {"slug": "x"}) == []
    assert (data / ".pre-account-root-purged").exists()
    assert not (data / "scripts").exists()
    assert files_of(projects) == ALL_FILES
