"""The SSH remote against the tests' own sshd on 127.0.0.1: it answers as the local remote does
(output, errors, env, cd, timeouts, transfers), from eight threads over one connection, and says in one
line why it cannot connect. Nothing outside text holds is ever run: a marker file on the remote side
would show it."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from keltohost import CommandFailed, CommandTimedOut, LocalRemote, RemoteUnreachable, RemotesManager, SshRemote
from keltohost.cli import main
from keltohost.remotes.manager import remoteFromEntry

HOSTILE = ["$(touch pwned)", "`touch pwned`", ";touch pwned;", "' ; touch pwned ; '", '" ; touch pwned ; "',
           "\ntouch pwned\n", "a b  c\\", "*"]


@pytest.fixture
def remote(ssh_server):
    made = remoteFromEntry(ssh_server.entry())
    yield made
    made.close()


@pytest.fixture
def sandbox(remote):
    """A fresh folder on the remote (in the test user's home) and a check that no payload ran in it."""
    folder = remote.command("mktemp -d ~/sandbox.XXXXXX").strip()
    yield folder
    assert remote.command(f"find {folder} -name 'pwned*' | wc -l").strip() == "0", "a payload was executed"
    remote.command(f"rm -rf {folder}")


@pytest.mark.parametrize("merge", [True, False])
@pytest.mark.parametrize("command", [
    "echo out; echo err >&2",
    r"printf 'a\r\nb\377'",
    "echo out; echo err >&2; exit 3",
    "exit 255",
    "printf 'no newline'",
])
def test_output_and_failures_match_the_local_remote(remote, command, merge):
    def outcome(target):
        try:
            return ("ok", target.command(command, mergeStdErr=merge))
        except CommandFailed as error:
            return ("failed", error.stdout, error.stderr, error.returncode)

    assert outcome(remote) == outcome(LocalRemote("Local"))


def test_env_values_reach_the_command_as_written(remote, sandbox):
    env = {f"KELTO_{index}": value for index, value in enumerate(HOSTILE)}
    env["PATH_EXTRA"] = ""
    printed = remote.command(f"cd {sandbox} && env -0", env=env, mergeStdErr=False)
    seen = dict(item.split("=", 1) for item in printed.split("\0") if "=" in item)
    assert {key: seen.get(key) for key in env} == env
    # The login environment is there too, and a command may override nothing but what it is given.
    assert seen["HOME"].startswith("/") and seen["USER"] == remote.connection.user


@pytest.mark.parametrize("name", ["A-B", "1A", "A B", "$(x)", ""])
def test_env_names_a_shell_cannot_take_are_refused(remote, name):
    with pytest.raises(ValueError, match="Argument 'env'"):
        remote.command("true", env={name: "x"})


def test_cd_nests_resolves_home_and_relative_paths(remote, sandbox):
    remote.command(f"mkdir -p {sandbox}/sub")
    home = remote.userHome
    assert remote.command("pwd") == f"{home}\n"
    with remote.cd(sandbox):
        assert remote.command("pwd") == f"{sandbox}\n"
        with remote.cd("sub"):
            assert remote.command("pwd") == f"{sandbox}/sub\n"
            with remote.cd("~"):
                assert remote.command("pwd") == f"{home}\n"
        with remote.cd("missing"), pytest.raises(CommandFailed, match="No such file"):
            remote.command("true")
    assert remote.workDir == f"{home}/kelto"


def test_timeout_kills_the_command_on_the_remote(remote, sandbox):
    with pytest.raises(CommandTimedOut) as caught:
        remote.command(f"sleep 60 & echo $! > {sandbox}/pid; echo started; sleep 60", timeout=1)
    assert caught.value.stdout == "started\n" and caught.value.timeout == 1
    pid = remote.command(f"cat {sandbox}/pid").strip()
    # The background child went with it: no process, or a zombie waiting to be reaped.
    state = remote.command(f"ps -o stat= -p {pid} || true").strip()
    assert state in ("", "Z"), f"the remote command survived its timeout ({state})"


def test_eight_threads_share_one_connection_each_in_its_own_folder(ssh_server, remote, sandbox):
    remote.close()
    logins = ssh_server.logins()
    folders = [f"{sandbox}/t{index}" for index in range(8)]
    remote.command("mkdir -p " + " ".join(folders))
    seen: dict[int, list[str]] = {}
    barrier = threading.Barrier(8)

    def work(index: int) -> None:
        barrier.wait()
        with remote.cd(folders[index]):
            seen[index] = [remote.command("pwd") for _ in range(4)]

    threads = [threading.Thread(target=work, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {index: [f"{folders[index]}\n"] * 4 for index in range(8)}
    assert ssh_server.logins() == logins + 1


def test_a_master_that_died_is_replaced_by_a_new_one(ssh_server, remote):
    remote.command("true")
    dead = remote.connection._masterPid
    os.kill(dead, signal.SIGKILL)
    logins = ssh_server.logins()
    assert [remote.command("echo again") for _ in range(3)] == ["again\n"] * 3
    # One new login, a new master: the commands did not each log in on their own.
    assert ssh_server.logins() == logins + 1 and remote.connection._masterPid not in (None, dead)
    assert remote.connection.checkMaster()


@pytest.mark.parametrize("name", ["plain.txt", "with space 'q' \"d\" $(touch pwned) `touch pwned`;*?[a].txt",
                                  "line\nbreak.txt"])
def test_transfers_copy_files_and_folders_both_ways(remote, sandbox, tmp_path, name):
    source = tmp_path / "up" / name
    source.parent.mkdir()
    source.write_bytes(b"data\0\xff\n")
    written = remote.transferTo(str(source), f"{sandbox}/a/b/{name}")
    assert written == f"{sandbox}/a/b/{name}"
    # Into an existing folder, relative to the thread's cd; then the folder comes back whole.
    with remote.cd(sandbox):
        assert remote.transferTo(str(source), "a") == f"{sandbox}/a/{name}"
        back = remote.transferFrom("a", str(tmp_path / "down"))
    assert back == str(tmp_path / "down")
    assert (tmp_path / "down" / name).read_bytes() == b"data\0\xff\n"
    assert (tmp_path / "down" / "b" / name).read_bytes() == b"data\0\xff\n"
    # A folder sent again merges into the one there.
    assert remote.transferTo(str(tmp_path / "up"), f"{sandbox}/a") == f"{sandbox}/a/up"
    assert remote.transferTo(str(tmp_path / "up"), f"{sandbox}/a") == f"{sandbox}/a/up"
    assert remote.command(f"ls {sandbox}/a/up | wc -l").strip() == ("2" if "\n" in name else "1")
    with pytest.raises(FileNotFoundError):
        remote.transferFrom(f"{sandbox}/nothing", str(tmp_path / "x"))


def _unreachable_line(entry: dict) -> str:
    remote = remoteFromEntry(entry)
    try:
        with pytest.raises(RemoteUnreachable) as caught:
            remote.command("true")
    finally:
        remote.close()
    message = str(caught.value)
    assert "\n" not in message and message.startswith("Remote 'broken'")
    return message


def _changed_known_hosts(ssh_server, tmp_path: Path) -> str:
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "other")], check=True)
    other = (tmp_path / "other.pub").read_text().split()[:2]
    path = tmp_path / "known_hosts"
    path.write_text(f"[127.0.0.1]:{ssh_server.port} {' '.join(other)}\n")
    return str(path)


@pytest.mark.parametrize("fault, expected", [
    ("no server", "nothing answers on its SSH port"),
    ("unknown host name", "the host name cannot be resolved"),
    ("wrong user", "the login was refused"),
    ("missing key", "the key file"),
    ("key not accepted", "the login was refused"),
    ("changed host key", "its host key has changed"),
    ("unknown host key", "its host key is not known"),
])
def test_connection_faults_are_one_clear_line(ssh_server, tmp_path, fault, expected):
    entry = ssh_server.entry("broken")
    if fault == "no server":
        entry["port"] = 1
    elif fault == "unknown host name":
        entry["host"] = "no-such-host.invalid"
    elif fault == "wrong user":
        entry["user"] = "root"
    elif fault == "missing key":
        entry["identityFile"] = str(tmp_path / "id_missing")
    elif fault == "key not accepted":
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(tmp_path / "id_other")], check=True)
        entry["identityFile"] = str(tmp_path / "id_other")
    elif fault == "changed host key":
        entry["options"] = [f"UserKnownHostsFile={_changed_known_hosts(ssh_server, tmp_path)}",
                            "StrictHostKeyChecking=accept-new", "IdentitiesOnly=yes"]
    elif fault == "unknown host key":
        entry["options"] = [f"UserKnownHostsFile={tmp_path / 'empty'}", "StrictHostKeyChecking=yes",
                            "IdentitiesOnly=yes"]
    assert expected in _unreachable_line(entry)


def test_proxy_jump_through_the_same_server(ssh_server, tmp_path):
    config = tmp_path / "ssh_config"
    config.write_text(
        f"Host kelto-jump kelto-target\n  HostName 127.0.0.1\n  Port {ssh_server.port}\n  User {ssh_server.user}\n"
        f"  IdentityFile {ssh_server.key}\n  IdentitiesOnly yes\n  UserKnownHostsFile {ssh_server.knownHosts}\n"
        "  StrictHostKeyChecking yes\n  HostKeyAlias [127.0.0.1]:" + str(ssh_server.port) + "\n"
        "Host kelto-target\n  ProxyJump kelto-jump\n")
    remote = SshRemote("jumped", "kelto-target", configFile=str(config))
    logins = ssh_server.logins()
    try:
        assert remote.command("echo $SSH_CONNECTION | cut -d' ' -f1") == "127.0.0.1\n"
        assert remote.command("whoami") == f"{ssh_server.user}\n"
    finally:
        remote.close()
    assert ssh_server.logins() == logins + 2  # the jump host's login, then the target's through it


def test_key_held_only_by_an_agent(ssh_server, tmp_path):
    socket = str(tmp_path / "agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", socket], stdout=subprocess.DEVNULL)
    try:
        for _ in range(50):
            if os.path.exists(socket):
                break
            threading.Event().wait(0.1)
        subprocess.run(["ssh-add", "-q", ssh_server.key], env={**os.environ, "SSH_AUTH_SOCK": socket}, check=True,
                       capture_output=True)
        options = [f"UserKnownHostsFile={ssh_server.knownHosts}", "StrictHostKeyChecking=yes"]
        with_agent = SshRemote("agent", "127.0.0.1", ssh_server.user, ssh_server.port,
                               options=options + [f"IdentityAgent={socket}"])
        without = SshRemote("broken", "127.0.0.1", ssh_server.user, ssh_server.port,
                            options=options + ["IdentityAgent=none"])
        try:
            assert with_agent.command("whoami") == f"{ssh_server.user}\n"
            with pytest.raises(RemoteUnreachable, match="login was refused"):
                without.command("whoami")
        finally:
            with_agent.close()
            without.close()
    finally:
        agent.terminate()
        agent.wait()


def test_remotes_commands(slurm_cluster, ssh_server, tmp_path, capsys):
    data = str(tmp_path / "data")
    entry = ssh_server.entry()
    options = sum((["-o", option] for option in entry["options"]), [])
    assert main(["remotes", "add", "cluster", "127.0.0.1", "--user", ssh_server.user, "--port",
                 str(ssh_server.port), "--identity-file", ssh_server.key, *options, "--data-dir", data]) == 0
    assert json.loads((tmp_path / "data" / "remotes.json").read_text()) == {"remotes": [entry]}
    assert main(["remotes", "add", "cluster", "elsewhere", "--data-dir", data]) == 1
    assert main(["remotes", "add", "broken", "127.0.0.1", "--port", "1", "--data-dir", data]) == 0
    assert main(["remotes", "list", "--data-dir", data]) == 0
    assert main(["remotes", "check", "cluster", "--data-dir", data]) == 0
    out = capsys.readouterr().out
    assert f"ssh {ssh_server.user}@127.0.0.1:{ssh_server.port}" in out
    assert f"user home    {ssh_server.home}" in out and f"work folder  {ssh_server.home}/kelto" in out
    for tool in ("sbatch", "scontrol", "sacct", "squeue"):
        assert f"{tool:<12} /usr/bin/{tool}" in out
    assert main(["remotes", "check", "broken", "--data-dir", data]) == 1
    assert main(["remotes", "check", "clustr", "--data-dir", data]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("Remote 'broken' (127.0.0.1:1) cannot be reached: nothing answers")
    assert out[1].startswith("No remote 'clustr' (did you mean 'cluster'?)")
    RemotesManager(data).close()
