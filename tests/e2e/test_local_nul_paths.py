"""A NUL byte in a local path through zolvet-host: the system would act on
the path up to the NUL ("<root>/sub\\0/x" creates <root>/sub), so every
command that takes a local path refuses it with one text, before it runs."""
import os

NUL = "path must not contain a NUL character"


def cases(home):
    d = str(home / "work")
    bad = d + "/sub\0/x"
    return [
        ("ftp_local_list", {"path": d + "\0/etc"}),
        ("ftp_local_mkdir", {"path": bad, "root": d}),
        ("ftp_local_mkdir", {"path": d + "/sub", "root": d + "\0/x"}),
        ("ftp_local_open", {"path": bad}),
        ("ftp_local_reveal", {"path": bad}),
        ("ftp_local_read_text", {"path": bad}),
        ("ftp_local_write_text", {"path": bad, "content": "x"}),
        ("ftp_upload", {"connId": "none", "transferId": "u", "localPath": bad, "remotePath": "/r"}),
        ("ftp_download", {"connId": "none", "transferId": "d", "remotePath": "/r", "localPath": bad}),
        ("ftp_download", {"connId": "none", "transferId": "d", "remotePath": "/r", "localPath": d + "/f",
                          "localDir": bad}),
        ("workspace_db_migrate_import", {"workspaceId": "w", "snapshot": {}, "backupSource": str(home / "legacy\0/x")}),
        ("register_upload_path", {"path": bad}),
        ("read_file_chunk", {"path": bad, "offset": 0, "length": 1}),
        ("delete_temp_file", {"path": bad}),
        ("save_certificate_file", {"sourcePath": bad, "certId": "c", "fileType": "pem"}),
        ("load_proto_file", {"protoPath": bad}),
        ("run_config_load", {"dir": bad}),
        ("run_config_resolve_cwd", {"dir": bad, "cwd": "."}),
        ("start_workspace_watcher", {"rootPath": bad}),
        ("register_workspace_scope", {"rootPath": bad}),
        ("reveal_in_explorer", {"localId": "w", "rootPath": bad}),
        ("open_update_installer", {"path": bad}),
        ("mail_catcher_save_raw", {"id": 1, "path": bad}),
        ("git_status", {"repoPath": bad}),
        ("git_history", {"repoPath": d, "path": "a\0b"}),
        ("git_file_at_head", {"repoPath": d, "path": "a\0b"}),
        ("code_repo_origin", {"repoPath": bad}),
        ("git_merge_abort", {"repoPath": bad}),
        ("ftp_local_export", {"sources": [d], "dest": d + "/out.zip\0.zip"}),
        ("ftp_local_export", {"sources": [bad], "dest": d + "/out.zip"}),
        ("terminal_create", {"cwd": d + "\0/etc"}),
    ]


def test_every_command_taking_a_local_path_refuses_a_nul(host):
    work = host.home / "work"
    work.mkdir()
    (host.home / "legacy").mkdir()
    for cmd, args in cases(host.home):
        assert host.error_of(cmd, args) == NUL, cmd
    # Nothing was made, copied or listed at the path before the NUL.
    assert os.listdir(work) == []
