"""``kelto remotes``: the remotes of the host's data folder (``remotes.json``).

    kelto remotes list                     the local remote and every declared remote
    kelto remotes add NAME HOST [options]  declare an SSH remote
    kelto remotes check NAME               connect, run ``true``, and report the remote's home, work folder
                                           and whether Slurm's commands are on its login shell's path

A remote that cannot be reached is told in one line; the exit status is then 1.
"""

from __future__ import annotations

import argparse
import os
import shlex
import time
from typing import Any

from .loading import defaultDataDir
from .remotes import CommandFailed, RemotesConfigError, RemotesManager, SshRemote
from .remotes.remotesfile import addEntry
from .terminal import Terminal
from .typerules import didYouMean

__all__ = ["addParser", "commandRemotes"]

SLURM_TOOLS = ("sbatch", "scontrol", "sacct", "squeue")
_EXIT_OK, _EXIT_FAILED = 0, 1


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: '{text}'") from None
    if not 0 < value < 65536:
        raise argparse.ArgumentTypeError("a port number is between 1 and 65535")
    return value


def _dataDirOption(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data-dir", metavar="DIR", help="the host's data folder, which holds remotes.json "
                        "(default: $KELTOHOST_DATA or ~/.local/share/keltohost)")


def addParser(commands: Any) -> None:
    """Adds ``remotes`` and its subcommands to the subcommands of the command line."""
    remotes = commands.add_parser("remotes", help="list, add and check the remotes blocks run on",
                                  description="The remotes of the host's data folder (remotes.json).")
    actions = remotes.add_subparsers(dest="remotes_command", required=True, metavar="ACTION")
    listing = actions.add_parser("list", help="list the declared remotes")
    _dataDirOption(listing)
    add = actions.add_parser("add", help="declare an SSH remote",
                             description="Declare an SSH remote in remotes.json. HOST may be an alias of "
                             "~/.ssh/config; its settings apply.")
    add.add_argument("name", metavar="NAME")
    add.add_argument("host", metavar="HOST")
    add.add_argument("--user", help="the login name (default: ssh's, from ~/.ssh/config or this user's)")
    add.add_argument("--port", type=_port, help="the SSH port (default: ssh's, usually 22)")
    add.add_argument("--work-dir", metavar="DIR", help="the Kelto folder on the remote (default: ~/kelto)")
    add.add_argument("--identity-file", metavar="FILE", help="the private key to log in with")
    add.add_argument("--option", "-o", metavar="KEY=VALUE", action="append", dest="options",
                     help="an ssh option, e.g. StrictHostKeyChecking=accept-new; repeatable")
    add.add_argument("--config-file", metavar="FILE", help="an ssh configuration file to read instead of "
                     "~/.ssh/config")
    add.add_argument("--replace", action="store_true", help="replace a remote of the same name")
    _dataDirOption(add)
    check = actions.add_parser("check", help="connect to a remote and report what it offers")
    check.add_argument("name", metavar="NAME")
    _dataDirOption(check)


def _dataDir(arguments: argparse.Namespace) -> str:
    return os.path.abspath(arguments.data_dir or defaultDataDir())


def _describe(entry: dict[str, Any]) -> str:
    if entry.get("transport") != "ssh":
        return "this machine" + (f", work folder {entry['workDir']}" if "workDir" in entry else "")
    where = (f"{entry['user']}@" if "user" in entry else "") + entry["host"]
    where += f":{entry['port']}" if "port" in entry else ""
    return f"ssh {where}, work folder {entry.get('workDir', '~/kelto')}"


def _list(arguments: argparse.Namespace, terminal: Terminal) -> int:
    manager = RemotesManager(_dataDir(arguments))
    for name in manager.remoteNames():
        entry = manager.entries.get(name, {"name": name})
        terminal.parts((f"{name:<16}", "bold"), (" " + _describe(entry), ""))
    return _EXIT_OK


def _add(arguments: argparse.Namespace, terminal: Terminal) -> int:
    if arguments.name == RemotesManager.LOCAL_REMOTE_NAME:
        raise RemotesConfigError(f"'{arguments.name}' is the name of this machine's remote")
    entry: dict[str, Any] = {"name": arguments.name, "transport": "ssh", "host": arguments.host}
    for key, value in (("user", arguments.user), ("port", arguments.port), ("workDir", arguments.work_dir),
                       ("identityFile", arguments.identity_file), ("options", arguments.options),
                       ("configFile", arguments.config_file)):
        if value is not None:
            entry[key] = value
    path = addEntry(_dataDir(arguments), entry, replace=arguments.replace)
    terminal.line(f"Remote '{arguments.name}' ({_describe(entry)}) written to {path}", "green")
    terminal.line(f"Check it with: kelto remotes check {shlex.quote(arguments.name)}", "dim")
    return _EXIT_OK


_CHECK_SCRIPT = ('printf "home=%s\\n" "$HOME"; for tool in ' + " ".join(SLURM_TOOLS) +
                 '; do printf "%s=%s\\n" "$tool" "$(command -v "$tool")"; done')


def _check(arguments: argparse.Namespace, terminal: Terminal) -> int:
    manager = RemotesManager(_dataDir(arguments))
    if not manager.remoteExists(arguments.name):
        terminal.line(f"No remote '{arguments.name}'{didYouMean(arguments.name, manager.remoteNames())}; "
                      f"declared: {', '.join(manager.remoteNames())}", "bold red")
        return _EXIT_FAILED
    remote = manager.getRemote(arguments.name)
    started = time.monotonic()
    try:
        remote.command("true")
        seconds = time.monotonic() - started
        found = dict(line.partition("=")[::2] for line in remote.command(_CHECK_SCRIPT).splitlines())
        workDir = remote.workDir
        exists = remote.command(f"[ -d {shlex.quote(workDir)} ] && echo yes || echo no").strip() == "yes"
    except CommandFailed as error:
        terminal.line(str(error).splitlines()[0], "bold red")
        return _EXIT_FAILED
    finally:
        if isinstance(remote, SshRemote):
            remote.close()
    terminal.parts(("Remote ", "dim"), (arguments.name, "bold"), (f"  {_describe(manager.entries.get(arguments.name, {'name': arguments.name}))}", "dim"))
    terminal.parts(("  connection   ", "dim"), (f"ok, `true` ran in {seconds:.2f} s", "green"))
    terminal.parts(("  user home    ", "dim"), (found.get("home", "?"), ""))
    terminal.parts(("  work folder  ", "dim"), (workDir, ""), ("" if exists else "  (not there yet)", "yellow"))
    for tool in SLURM_TOOLS:
        path = found.get(tool, "")
        terminal.parts((f"  {tool:<12} ", "dim"),
                       (path, "green") if path else ("not on the login shell's path", "yellow"))
    return _EXIT_OK


def commandRemotes(arguments: argparse.Namespace, terminal: Terminal) -> int:
    """Runs ``kelto remotes ACTION``; a broken remotes file or an unreachable remote is one line."""
    action = {"list": _list, "add": _add, "check": _check}[arguments.remotes_command]
    try:
        return action(arguments, terminal)
    except (RemotesConfigError, OSError) as error:
        terminal.line(str(error), "bold red")
        return _EXIT_FAILED
