"""Command line of the local stand-in host, ``kelto`` (also ``python -m keltohost``).

    kelto run PLUGIN_DIR [FLOW] [options]   run a flow of a plugin
    kelto run --resume WORK_DIR [options]   take up a run that was stopped
    kelto check PLUGIN_DIR                  check a plugin folder
    kelto new NAME [DIR]                    create a plugin folder (:mod:`keltohost.scaffold`)
    kelto remotes list|add|check ...        the remotes blocks run on (:mod:`keltohost.remotescli`)
    kelto --version

This module reads the arguments and hands them on: the ``run`` command to
:mod:`keltohost.runcommand`, the findings of ``check``
(:mod:`keltohost.checking`) to the terminal output (:mod:`keltohost.terminal`,
with the live job table in :mod:`keltohost.jobtable`).

Exit status: 0 success, 1 a failed block or a broken plugin, 2 bad usage,
130 interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Any, Optional

from . import install as installHost
from . import remotescli, scaffold, slurmwait
from .checking import checkPlugin
from .execution import DEFAULT_POLL_SECONDS
from .report import RunStatus
from .runcommand import commandRun
from .terminal import Terminal, printCheck, terminalLogging

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

_EXIT_CODES = {RunStatus.COMPLETED: EXIT_OK, RunStatus.FAILED: EXIT_FAILED, RunStatus.INTERRUPTED: EXIT_INTERRUPTED}


def commandCheck(arguments: argparse.Namespace, terminal: Terminal) -> int:
    report = checkPlugin(arguments.plugin_dir, arguments.data_dir)
    printCheck(terminal, report)
    return EXIT_FAILED if report.errors else EXIT_OK


def _configValue(text: str) -> tuple[str, str]:
    """ID and the text of its value; the run reads the value by the variable's type."""
    key, separator, value = text.partition("=")
    if not separator or not key.strip():
        raise argparse.ArgumentTypeError(f"expected ID=VALUE, not '{text}'")
    return key.strip(), value


def _positiveSeconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: '{text}'") from None
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0 seconds")
    return value


def versionText() -> str:
    """What ``kelto --version`` prints: the installed package's version."""
    from importlib import metadata

    try:
        version = metadata.version("KeltoAPI")
    except metadata.PackageNotFoundError:
        version = "(not installed: run from a source tree)"
    return f"kelto {version}, Python {sys.version.split()[0]}"


def buildParser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelto",
        description="Create, check and run Kelto plugins on this machine, without the Kelto server.",
    )
    parser.add_argument("--version", action="version", version=versionText())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "run",
        help="run a flow of a plugin",
        description="Load a plugin folder and run one of its flows end to end. The flow file is "
        "copied into a work folder first, so the plugin's own flow is never changed.",
    )
    run.add_argument("plugin_dir", metavar="PLUGIN_DIR", nargs="?",
                     help="the plugin folder (holding plugin.meta); not with --resume")
    run.add_argument(
        "flow",
        metavar="FLOW",
        nargs="?",
        help="a flow file, or the name of one of the plugin's preset flows (default: the first preset flow)",
    )
    run.add_argument("--work-dir", metavar="DIR", help="folder for this run (default: a new folder under the data folder)")
    run.add_argument(
        "--data-dir",
        metavar="DIR",
        help="the host's data folder: plugin configuration and runs "
        "(default: $KELTOHOST_DATA or ~/.local/share/keltohost)",
    )
    run.add_argument(
        "--poll",
        metavar="SECONDS",
        type=_positiveSeconds,
        help=f"seconds between two checks of Slurm jobs (default {DEFAULT_POLL_SECONDS:g})",
    )
    run.add_argument(
        "--unreachable-timeout",
        metavar="SECONDS",
        type=_positiveSeconds,
        help="how long to keep waiting for Slurm jobs while Slurm cannot be reached, before the block fails "
        f"(default {slurmwait.DEFAULT_UNREACHABLE_SECONDS:g})",
    )
    run.add_argument(
        "--report",
        metavar="FILE",
        help="when the run ends (completed, failed, refused or interrupted), write a JSON report of it to FILE "
        "(its JSON schema: run-report.schema.json in the keltohost package)",
    )
    run.add_argument(
        "--resume",
        metavar="WORK_DIR",
        help="take up the run of WORK_DIR again after it was stopped: completed blocks are kept, submitted "
        "Slurm jobs are waited for without submitting them again, the rest of the flow runs",
    )
    run.add_argument(
        "--config",
        metavar="ID=VALUE",
        type=_configValue,
        action="append",
        help="store a configuration value of the plugin before the run (VALUE is JSON, or text; a text "
        "variable takes the text as written); checked against the plugin's configuration blocks; repeatable",
    )
    run.add_argument(
        "--remote",
        metavar="NAME",
        help="run every block that would run on this machine on the declared remote NAME instead (see "
        "`remotes list`); a resumed run keeps it",
    )
    run.add_argument("-v", "--verbose", action="store_true", help="show debug logs, every log line and tracebacks")

    check = commands.add_parser(
        "check",
        help="check a plugin folder",
        description="Load a plugin folder, validate plugin.meta and the preset flows, and list its "
        "blocks, pages, configuration blocks and preset flows.",
    )
    check.add_argument("plugin_dir", metavar="PLUGIN_DIR", help="the plugin folder (holding plugin.meta)")
    check.add_argument("--data-dir", metavar="DIR", help="the host's data folder, whose remotes.json declares the "
                       "remotes blocks may name (default: $KELTOHOST_DATA or ~/.local/share/keltohost)")
    check.add_argument("-v", "--verbose", action="store_true", help="show debug logs")
    scaffold.addParser(commands)
    remotescli.addParser(commands)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = buildParser()
    arguments = parser.parse_args(argv)
    if arguments.command == "run":
        if arguments.resume is not None and (arguments.plugin_dir or arguments.flow or arguments.work_dir
                                             or arguments.data_dir or arguments.config):
            parser.error("--resume takes the plugin, flow, folders and configuration of the run it resumes")
        if arguments.resume is None and not arguments.plugin_dir:
            parser.error("run needs PLUGIN_DIR (or --resume WORK_DIR)")
    for stream in (sys.stdout, sys.stderr):
        # A terminal that cannot show a character gets a replacement, not a crash.
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="replace")
    terminal = Terminal()
    installHost()
    try:
        with terminalLogging(getattr(arguments, "verbose", False)):
            if arguments.command == "run":
                return _EXIT_CODES[commandRun(arguments, terminal)]
            if arguments.command == "new":
                return scaffold.commandNew(arguments, terminal)
            if arguments.command == "remotes":
                return remotescli.commandRemotes(arguments, terminal)
            return commandCheck(arguments, terminal)
    except KeyboardInterrupt:
        terminal.line("Interrupted.", "bold yellow")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of the output went away (`... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
