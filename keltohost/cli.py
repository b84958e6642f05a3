"""Command line of the local stand-in host.

    python -m keltohost run PLUGIN_DIR [FLOW] [options]   run a flow of a plugin
    python -m keltohost check PLUGIN_DIR                  check a plugin folder

Output goes through ``rich`` (the ``host`` extra of the package) when it is
installed: colours, and a live table of a Slurm block's jobs while the run
waits for them. Without it, or when the output is not a terminal, the same
report is written as plain lines.

Exit status: 0 success, 1 a failed block or a broken plugin, 2 bad usage,
130 interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import sys
import time
from collections import Counter
from collections.abc import Iterator, Sequence
from typing import Any, Optional, TextIO

from . import install as installHost
from . import runner
from .runner import BlockRun, FlowPlan, FlowRun, JobProgress, Reporter, RunResult

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# How much of a value, a log or a list the report shows.
_VALUE_CHARS = 300
_VALUE_LINES = 8
_LOG_LINES = 15
_JOB_ROWS = 20

_STATUS_STYLE = {
    "completed": ("✔", "green"),
    "failed": ("✘", "bold red"),
    "skipped": ("–", "dim"),
    "pending": ("·", "dim"),
    "running": ("▶", "cyan"),
    "waiting": ("…", "yellow"),
}
_STATE_STYLE = {
    "COMPLETED": "green",
    "RUNNING": "cyan",
    "PENDING": "yellow",
    "FAILED": "red",
    "CANCELLED": "red",
    "TIMEOUT": "red",
}


# ---------------------------------------------------------------------------
# Terminal output


class Terminal:
    """Writes the report: through rich when it is installed, else plain."""

    def __init__(self, stream: Optional[TextIO] = None) -> None:
        self.stream = stream if stream is not None else sys.stdout
        self.isTerminal = bool(getattr(self.stream, "isatty", lambda: False)())
        self.console: Any = None
        try:
            from rich.console import Console
        except ImportError:
            return
        self.console = Console(
            file=self.stream,
            highlight=False,
            soft_wrap=True,
            width=None if self.isTerminal else 120,
        )

    def line(self, text: str = "", style: Optional[str] = None) -> None:
        if self.console is not None:
            from rich.text import Text

            self.console.print(Text(text, style=style or ""))
        else:
            print(text, file=self.stream, flush=True)

    def parts(self, *pieces: tuple[str, Optional[str]]) -> None:
        """One line made of (text, style) pieces."""
        if self.console is not None:
            from rich.text import Text

            self.console.print(Text.assemble(*[(text, style or "") for text, style in pieces]))
        else:
            print("".join(text for text, _ in pieces), file=self.stream, flush=True)

    def rule(self, title: str) -> None:
        if self.console is not None:
            self.console.rule(title, style="dim")
        else:
            print(f"-- {title} --", file=self.stream, flush=True)


def _shorten(text: str, limit: int = 160) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "…"


def formatValue(value: Any, indent: str) -> list[str]:
    """A value as a few readable lines (long ones are cut)."""
    if isinstance(value, str):
        lines = value.splitlines() or [""]
        if len(lines) > 1:
            shown = [indent + "| " + line.expandtabs(16)[:_VALUE_CHARS] for line in lines[:_VALUE_LINES]]
            if len(lines) > _VALUE_LINES:
                shown.append(f"{indent}| … ({len(lines) - _VALUE_LINES} more lines)")
            return shown
        text = json.dumps(value, ensure_ascii=False)
    else:
        try:
            text = json.dumps(value, ensure_ascii=False, default=str)
        except (TypeError, ValueError):
            text = repr(value)
    if len(text) > _VALUE_CHARS:
        text = text[:_VALUE_CHARS] + f"… ({len(text)} characters)"
    return [indent + text]


def describeSmilesAction(action: Any) -> str:
    if not isinstance(action, dict):
        return repr(action)
    kind = action.get("type")
    data = action.get("data")
    if kind == "addSmiles" and isinstance(data, dict):
        group = f" (group {data.get('group')})" if data.get("group") else ""
        return f"addSmiles {data.get('smiles')}{group}"
    if kind == "addCSV" and isinstance(data, dict):
        lines = str(data.get("fileContents", "")).count("\n")
        group = f" (group {data.get('group')})" if data.get("group") else ""
        return f"addCSV: {lines} lines of CSV{group}"
    if kind == "addSmilesWithData" and isinstance(data, list):
        shown = []
        for molecule in data[:6]:
            if isinstance(molecule, dict):
                label = molecule.get("label")
                shown.append(f"{molecule.get('smi')}" + (f" [{label}]" if label else ""))
        more = f", … {len(data) - 6} more" if len(data) > 6 else ""
        return f"addSmilesWithData: {len(data)} molecules: " + ", ".join(shown) + more
    if kind == "reset":
        return "reset"
    return json.dumps(action, default=str)[:_VALUE_CHARS]


def jobState(job: Any) -> str:
    state = getattr(job, "state", None)
    return str(getattr(state, "value", state))


def jobName(job: Any) -> str:
    """The job's id, with its array task when it is one task of an array."""
    name = str(getattr(job, "job_id", "?"))
    task = getattr(job, "array_task_id", None)
    return f"{name} (array task {task})" if task else name


def jobCounts(jobs: Sequence[Any]) -> str:
    counts = Counter(jobState(job) for job in jobs)
    return ", ".join(f"{count} {state}" for state, count in counts.most_common()) or "no jobs"


def clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 3600:d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class _JobBoard:
    """The live view of a Slurm block's jobs; the elapsed time is computed
    each time rich draws it."""

    def __init__(self, run: BlockRun, pollSeconds: float) -> None:
        self.run = run
        self.pollSeconds = pollSeconds
        self.started = time.monotonic()
        self.lastPoll = self.started
        self.jobs: list[Any] = []
        self.status = "PENDING"

    def __rich__(self) -> Any:
        from rich.console import Group
        from rich.table import Table
        from rich.text import Text

        now = time.monotonic()
        nextPoll = max(0.0, self.pollSeconds - (now - self.lastPoll))
        header = Text.assemble(
            ("Waiting for the Slurm jobs of ", ""),
            (f"#{self.run.placedID} {self.run.name}", "bold"),
            (f"  {clock(now - self.started)} elapsed", "cyan"),
            (f"  block status {self.status}", _STATE_STYLE.get(self.status, "")),
            (f"  next poll in {nextPoll:.0f} s", "dim"),
        )
        table = Table(box=None, padding=(0, 2), show_edge=False)
        for column in ("Job", "State", "Run time", "Exit code", "Node"):
            table.add_column(column)
        for job in self.jobs[:_JOB_ROWS]:
            state = jobState(job)
            table.add_row(
                jobName(job),
                Text(state, style=_STATE_STYLE.get(state, "")),
                str(getattr(job, "elapsed_time", None) or ""),
                str(getattr(job, "exit_code", None) or ""),
                str(getattr(job, "nodes", None) or ""),
            )
        if len(self.jobs) > _JOB_ROWS:
            table.add_row(f"… {len(self.jobs) - _JOB_ROWS} more", "", "", "", "")
        return Group(header, table, Text(jobCounts(self.jobs), style="dim"))


class _LiveProgress(JobProgress):
    def __init__(self, board: _JobBoard, live: Any) -> None:
        self.board = board
        self.live = live

    def update(self, run: BlockRun, jobs: Sequence[Any], status: Any, elapsed: float) -> None:
        self.board.jobs = list(jobs)
        self.board.status = str(getattr(status, "value", status))
        self.board.lastPoll = time.monotonic()
        self.live.refresh()


class _LineProgress(JobProgress):
    """Plain output: one line each time the jobs' states change."""

    def __init__(self, terminal: Terminal) -> None:
        self.terminal = terminal
        self.last: Optional[str] = None

    def update(self, run: BlockRun, jobs: Sequence[Any], status: Any, elapsed: float) -> None:
        counts = jobCounts(jobs)
        text = f"{counts}; block status {getattr(status, 'value', status)}"
        if text != self.last:
            self.last = text
            self.terminal.line(f"    [{clock(elapsed)}] jobs: {text}", "dim")


class TerminalReporter(Reporter):
    def __init__(self, terminal: Terminal, pollSeconds: float, verbose: bool = False) -> None:
        self.terminal = terminal
        self.pollSeconds = pollSeconds
        self.verbose = verbose

    def problems(self, plan: FlowPlan) -> None:
        for problem in plan.problems:
            style = "red" if problem.level == "error" else "yellow"
            self.terminal.line(f"{problem.level}: {problem}", style)

    def flowStarted(self, flowRun: FlowRun) -> None:
        assert flowRun.plan is not None
        count = len(flowRun.plan.order)
        self.terminal.line(f"Running {count} block{'s' if count != 1 else ''}:", "bold")

    def blockStarted(self, run: BlockRun) -> None:
        self.terminal.parts(("  ▶ ", "cyan"), (f"#{run.placedID} {run.name}", "bold"), (f" ({run.kind})", "dim"))

    def phase(self, run: BlockRun, text: str) -> None:
        self.terminal.line(f"    {text}", "dim")

    @contextlib.contextmanager
    def waitingForJobs(self, run: BlockRun) -> Iterator[JobProgress]:
        if self.terminal.console is not None and self.terminal.isTerminal:
            from rich.live import Live

            board = _JobBoard(run, self.pollSeconds)
            with Live(board, console=self.terminal.console, refresh_per_second=2, transient=False) as live:
                yield _LiveProgress(board, live)
        else:
            self.terminal.line(f"    waiting for the Slurm jobs (polling every {self.pollSeconds:g} s)", "dim")
            yield _LineProgress(self.terminal)

    def blockFinished(self, run: BlockRun) -> None:
        mark, style = _STATUS_STYLE.get(run.status, ("?", ""))
        pieces: list[tuple[str, Optional[str]]] = [
            (f"  {mark} ", style),
            (f"#{run.placedID} {run.name}", "bold"),
            (f" {run.status}", style),
        ]
        if run.status == "skipped" and run.isNote:
            pieces.append((" (a note)", "dim"))
        elif run.status != "skipped":
            pieces.append((f" in {run.seconds:.1f} s", "dim"))
        if run.isSlurm and run.jobs:
            pieces.append((f"  jobs: {jobCounts(run.jobs)}", "dim"))
        self.terminal.parts(*pieces)
        if run.status == "failed" and run.cause:
            self.terminal.line("      " + _shorten(run.cause.splitlines()[0]), "red")

    def flowFinished(self, result: RunResult) -> None:
        printSummary(self.terminal, result, self.verbose)


def printSummary(terminal: Terminal, result: RunResult, verbose: bool) -> None:
    terminal.line()
    terminal.rule("Results")
    for run in result.runs:
        mark, style = _STATUS_STYLE.get(run.status, ("?", ""))
        timing = f" in {run.seconds:.1f} s" if run.status in ("completed", "failed") else ""
        terminal.parts(
            (f"{mark} ", style),
            (f"#{run.placedID} {run.name}", "bold"),
            (f"  {run.kind} block, {run.status}{timing}", style if run.status == "failed" else "dim"),
        )
        if run.status == "skipped":
            continue
        if run.jobs:
            terminal.line("    Slurm jobs:", "bold")
            for job in run.jobs[:_JOB_ROWS]:
                exitCode = getattr(job, "exit_code", None)
                extra = f" (exit code {exitCode})" if exitCode else ""
                terminal.line(f"      {jobName(job)}  {jobState(job)}{extra}")
            if len(run.jobs) > _JOB_ROWS:
                terminal.line(f"      … {len(run.jobs) - _JOB_ROWS} more")
        if run.outputs:
            terminal.line("    outputs:", "bold")
            for key, value in run.outputs.items():
                lines = formatValue(value, "        ")
                if len(lines) == 1:
                    terminal.line(f"      {key} = {lines[0].strip()}")
                else:
                    terminal.line(f"      {key} =")
                    for line in lines:
                        terminal.line(line)
        if run.smilesActions:
            terminal.line("    SMILES actions queued:", "bold")
            for action in run.smilesActions:
                terminal.line("      " + describeSmilesAction(action))
        logs = [line.expandtabs() for line in run.logs.splitlines() if line.strip()]
        if logs:
            terminal.line("    logs:", "bold")
            shown = logs if verbose else logs[-_LOG_LINES:]
            if len(shown) < len(logs):
                terminal.line(f"      | … {len(logs) - len(shown)} earlier lines (all of them with --verbose)", "dim")
            for line in shown:
                terminal.line("      | " + line)
        if run.status == "failed":
            terminal.line("    error:", "bold red")
            for line in (run.cause or "").splitlines():
                terminal.line("      " + line, "red")
            if verbose and run.details:
                for line in run.details.rstrip().splitlines():
                    terminal.line("      " + line, "dim")
    terminal.line()
    ran = sum(1 for run in result.runs if run.status == "completed")
    if result.success:
        terminal.line(f"Flow completed: {ran} of {len(result.runs)} blocks ran.", "bold green")
    elif result.failed is not None:
        failed = result.failed
        first = (failed.cause or "").splitlines()[0] if failed.cause else ""
        terminal.line(f"Flow failed at block #{failed.placedID} '{failed.name}': {_shorten(first)}", "bold red")
    else:
        terminal.line(f"Flow failed: {result.error}", "bold red")
    terminal.line(f"Saved flow: {result.flowPath}" + ("" if result.success else " (it records the error)"))


# ---------------------------------------------------------------------------
# Logging on the terminal


class _TerminalLogHandler(logging.Handler):
    """Writes log records to standard error; records the runner keeps for a
    block's report are left to the report unless verbose."""

    def __init__(self, verbose: bool) -> None:
        super().__init__(logging.DEBUG if verbose else logging.WARNING)
        self.verbose = verbose
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        if not self.verbose and runner.isCollectingLogs():
            return
        try:
            print(self.format(record), file=sys.stderr, flush=True)
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def _terminalLogging(verbose: bool) -> Iterator[None]:
    root = logging.getLogger()
    handler = _TerminalLogHandler(verbose)
    previous = root.level
    root.addHandler(handler)
    if verbose:
        root.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(previous)


# ---------------------------------------------------------------------------
# Commands


def _configValue(text: str) -> tuple[str, Any]:
    key, separator, value = text.partition("=")
    if not separator or not key.strip():
        raise argparse.ArgumentTypeError(f"expected ID=VALUE, not '{text}'")
    try:
        parsed: Any = json.loads(value)
    except ValueError:
        parsed = value
    return key.strip(), parsed


def _positiveSeconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: '{text}'") from None
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0 seconds")
    return value


def commandRun(arguments: argparse.Namespace, terminal: Terminal) -> int:
    dataDir = os.path.abspath(arguments.data_dir or runner.defaultDataDir())
    try:
        loaded = runner.loadPlugin(arguments.plugin_dir)
        flowFile = runner.findFlow(loaded.folder, arguments.flow)
    except runner.PluginLoadError as error:
        terminal.line(f"Cannot load the plugin: {error}", "bold red")
        return EXIT_FAILED
    for record in loaded.logRecords:
        terminal.line(f"{record.levelname.lower()}: {record.getMessage()}", "yellow")
    workDir = arguments.work_dir or runner.defaultWorkDir(dataDir, loaded.id, flowFile)
    meta = loaded.meta
    terminal.parts(("Plugin ", "dim"), (f"{meta.name}", "bold"), (f" ({loaded.id} {meta.version})", "dim"))
    shown = os.path.relpath(flowFile)
    terminal.parts(("Flow   ", "dim"), (flowFile if shown.startswith(os.pardir) else shown, "bold"))
    terminal.parts(("Work   ", "dim"), (workDir, ""))
    flowRun = FlowRun(
        loaded,
        flowFile,
        workDir,
        dataDir,
        reporter=TerminalReporter(terminal, arguments.poll, arguments.verbose),
        pollSeconds=arguments.poll,
        configValues=dict(arguments.config or []),
    )
    try:
        result = flowRun.run()
    except runner.RunInterrupted as error:
        terminal.line(str(error), "bold yellow")
        return EXIT_INTERRUPTED
    except runner.PluginLoadError as error:
        terminal.line(f"Cannot run the flow: {error}", "bold red")
        return EXIT_FAILED
    except Exception as error:
        terminal.line(f"Cannot run the flow: {runner.describeException(error)}", "bold red")
        if arguments.verbose:
            raise
        return EXIT_FAILED
    return EXIT_OK if result.success else EXIT_FAILED


def commandCheck(arguments: argparse.Namespace, terminal: Terminal) -> int:
    report = runner.checkPlugin(arguments.plugin_dir)
    terminal.parts(("Plugin folder ", "dim"), (report.folder, "bold"))
    meta = report.meta
    if meta is not None:
        terminal.line(f"  plugin.meta   {meta.id}: {meta.name} {meta.version} by {meta.author}")
        terminal.line(f"                script {meta.pluginFile}; platforms {', '.join(meta.platforms or [])}")
    terminal.line(f"  logo.png      {report.logo or 'none'}")
    if report.loaded:
        terminal.line(f"Blocks ({len(report.blocks)})", "bold")
        for block in report.blocks:
            terminal.parts(("  ", None), (block["id"], "bold"), (f"  {block['type']}  \"{block['name']}\"", "dim"))
            for label in ("variables", "outputs"):
                if block[label]:
                    terminal.line(f"      {label}: {', '.join(block[label])}")
            for groupID, variables in block["inputs"].items():
                terminal.line(f"      inputs [{groupID}]: {', '.join(variables) or '-'}")
        terminal.line(f"Pages ({len(report.pages)})", "bold")
        for page in report.pages:
            hidden = " (hidden)" if page["hidden"] else ""
            terminal.line(f"  {page['id']}  \"{page['name']}\" at {page['path']}{hidden}")
        terminal.line(f"Configuration blocks ({len(report.configs)})", "bold")
        for config in report.configs:
            terminal.line(f"  {config['id']}  \"{config['name']}\": {', '.join(config['variables'])}")
        terminal.line(f"Preset flows ({len(report.flows)})", "bold")
        for flow in report.flows:
            terminal.line(
                f"  {flow['file']}  \"{flow['name']}\": {len(flow['blocks'])} blocks, "
                f"{flow['connections']} connection{'s' if flow['connections'] != 1 else ''}, "
                f"run order {' -> '.join(flow['blocks'])}"
            )
    if report.problems:
        terminal.line("Problems", "bold")
        for problem in report.problems:
            style = "red" if problem.level == "error" else "yellow"
            terminal.line(f"  {problem.level:7} {problem}", style)
    errors, warnings = len(report.errors), len(report.warnings)
    summary = f"{errors} error{'s' if errors != 1 else ''}, {warnings} warning{'s' if warnings != 1 else ''}"
    terminal.line(summary, "bold red" if errors else "bold green")
    return EXIT_FAILED if errors else EXIT_OK


def buildParser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m keltohost",
        description="Run and check Kelto plugins on this machine, without the Kelto server.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "run",
        help="run a flow of a plugin",
        description="Load a plugin folder and run one of its flows end to end. The flow file is "
        "copied into a work folder first, so the plugin's own flow is never changed.",
    )
    run.add_argument("plugin_dir", metavar="PLUGIN_DIR", help="the plugin folder (holding plugin.meta)")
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
        default=runner.DEFAULT_POLL_SECONDS,
        help=f"seconds between two checks of Slurm jobs (default {runner.DEFAULT_POLL_SECONDS:g})",
    )
    run.add_argument(
        "--config",
        metavar="ID=VALUE",
        type=_configValue,
        action="append",
        help="store a configuration value of the plugin before the run (VALUE is JSON, or text); repeatable",
    )
    run.add_argument("-v", "--verbose", action="store_true", help="show debug logs, every log line and tracebacks")

    check = commands.add_parser(
        "check",
        help="check a plugin folder",
        description="Load a plugin folder, validate plugin.meta and the preset flows, and list its "
        "blocks, pages, configuration blocks and preset flows.",
    )
    check.add_argument("plugin_dir", metavar="PLUGIN_DIR", help="the plugin folder (holding plugin.meta)")
    check.add_argument("-v", "--verbose", action="store_true", help="show debug logs")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = buildParser().parse_args(argv)
    for stream in (sys.stdout, sys.stderr):
        # A terminal that cannot show a character gets a replacement, not a crash.
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="replace")
    terminal = Terminal()
    installHost()
    try:
        with _terminalLogging(arguments.verbose):
            if arguments.command == "run":
                return commandRun(arguments, terminal)
            return commandCheck(arguments, terminal)
    except KeyboardInterrupt:
        terminal.line("Interrupted.", "bold yellow")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of the output went away (`... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
