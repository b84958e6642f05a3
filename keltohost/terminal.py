"""The terminal output of the command line: a run's progress and results,
the findings of ``check``, and log records.

Output goes through ``rich`` (the ``host`` extra of the package) when it is
installed: colours, and a live table of a Slurm block's jobs while the run
waits for them (:mod:`keltohost.jobtable`). Without it, or when the output is
not a terminal, the same report is written as plain lines.
"""

from __future__ import annotations

import contextlib
import json
import logging
import sys
from collections.abc import Iterator
from typing import Any, Optional, TextIO

from . import joblabels
from .checking import CheckReport
from .diagnostics import collectingLevel, isOwnRecord
from .execution import FlowRun, RunResult
from .jobtable import JOB_ROWS, JobBoard, LineProgress, LiveProgress, jobStateText
from .planning import BlockRun, BlockState, FlowPlan
from .progress import JobProgress, Reporter

__all__ = [
    "Terminal",
    "TerminalReporter",
    "describeSmilesAction",
    "formatValue",
    "printCheck",
    "printSummary",
    "terminalLogging",
]

# How much of a value, a log or a list the report shows.
_VALUE_CHARS = 300
_VALUE_LINES = 8
_LOG_LINES = 15

_STATUS_STYLE = {
    BlockState.COMPLETED: ("✔", "green"),
    BlockState.FAILED: ("✘", "bold red"),
    BlockState.SKIPPED: ("–", "dim"),
    BlockState.PENDING: ("·", "dim"),
    BlockState.RUNNING: ("▶", "cyan"),
    BlockState.WAITING: ("…", "yellow"),
}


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


class TerminalReporter(Reporter):
    def __init__(self, terminal: Terminal, pollSeconds: float, verbose: bool = False) -> None:
        self.terminal = terminal
        self.pollSeconds = pollSeconds
        self.verbose = verbose
        self.flowRun: Optional[FlowRun] = None

    def problems(self, plan: FlowPlan) -> None:
        for problem in plan.problems:
            style = "red" if problem.level == "error" else "yellow"
            self.terminal.line(f"{problem.level}: {problem}", style)

    def flowStarted(self, flowRun: FlowRun) -> None:
        assert flowRun.plan is not None
        self.flowRun = flowRun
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

            board = JobBoard(run, self.pollSeconds)
            with Live(board, console=self.terminal.console, refresh_per_second=2, transient=False) as live:
                yield LiveProgress(board, live)
        else:
            self.terminal.line(f"    waiting for the Slurm jobs (polling every {self.pollSeconds:g} s)", "dim")
            yield LineProgress(self.terminal)

    def blockFinished(self, run: BlockRun) -> None:
        mark, style = _STATUS_STYLE.get(run.status, ("?", ""))
        pieces: list[tuple[str, Optional[str]]] = [
            (f"  {mark} ", style),
            (f"#{run.placedID} {run.name}", "bold"),
            (f" {run.status.value}", style),
        ]
        if run.status == BlockState.SKIPPED and run.isNote:
            pieces.append((" (a note)", "dim"))
        elif run.kept:
            pieces.append((" in an earlier run", "dim"))
        elif run.status != BlockState.SKIPPED:
            pieces.append((f" in {run.seconds:.1f} s", "dim"))
        if run.isSlurm and run.jobs:
            pieces.append((f"  jobs: {joblabels.summarize(run.jobs)}", "dim"))
        self.terminal.parts(*pieces)
        if run.status == BlockState.FAILED and run.cause:
            # The first line of the cause, and where in the plugin's files it came from.
            lines = run.cause.splitlines()
            for line in [lines[0]] + [line.strip() for line in lines[1:] if line.startswith("  at ")]:
                self.terminal.line("      " + _shorten(line), "red")

    def flowFinished(self, result: RunResult) -> None:
        printSummary(self.terminal, result, self.verbose, self.flowRun)


def printSummary(terminal: Terminal, result: RunResult, verbose: bool, flowRun: Optional[FlowRun] = None) -> None:
    terminal.line()
    if result.problems:
        # A run that refused to start ran no block: the verdict alone says so.
        terminal.line(f"Flow not started, nothing was written: {result.error} (listed above)", "bold red")
        return
    terminal.rule("Results")
    for run in result.runs:
        mark, style = _STATUS_STYLE.get(run.status, ("?", ""))
        timing = f" in {run.seconds:.1f} s" if run.status in (BlockState.COMPLETED, BlockState.FAILED) else ""
        terminal.parts(
            (f"{mark} ", style),
            (f"#{run.placedID} {run.name}", "bold"),
            (f"  {run.kind} block, {run.status.value}{timing}", style if run.status == BlockState.FAILED else "dim"),
        )
        if run.status == BlockState.SKIPPED:
            continue
        if run.jobs:
            assumed = flowRun.state.assumed(run.placedID) if flowRun is not None else set()
            terminal.line(f"    Slurm jobs: {joblabels.summarize(run.jobs)}", "bold")
            for job in run.jobs[:JOB_ROWS]:
                exitCode = getattr(job, "exit_code", None)
                extra = f" (exit code {exitCode})" if exitCode else ""
                terminal.line(f"      {joblabels.jobLabel(job)}  {jobStateText(job, assumed)}{extra}")
            if len(run.jobs) > JOB_ROWS:
                terminal.line(f"      … {len(run.jobs) - JOB_ROWS} more")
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
        if run.status == BlockState.FAILED:
            terminal.line("    error:", "bold red")
            for line in (run.cause or "").splitlines():
                terminal.line("      " + line, "red")
            if verbose and run.details:
                for line in run.details.rstrip().splitlines():
                    terminal.line("      " + line, "dim")
    terminal.line()
    ran = sum(1 for run in result.runs if run.status == BlockState.COMPLETED)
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
    """Writes log records to standard error (the stream of the terminal, even
    while an action's output is captured); records the runner keeps for a
    block's or a plugin's report are left to the report, so each is shown once."""

    def __init__(self, verbose: bool) -> None:
        super().__init__(logging.DEBUG if verbose else logging.WARNING)
        self.verbose = verbose
        self.stream = sys.stderr
        # Debug lines of the SDK, the host and the plugin; other libraries' only from WARNING up.
        self.addFilter(isOwnRecord)
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        kept = collectingLevel()
        if kept is not None and record.levelno >= kept:
            return
        try:
            print(self.format(record), file=self.stream, flush=True)
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def terminalLogging(verbose: bool) -> Iterator[None]:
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
# The findings of check


def printCheck(terminal: Terminal, report: CheckReport) -> None:
    """The findings of ``check``: what the folder holds, then every problem."""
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
            # Lines after the first (a cause, where it came from) under the problem's text.
            text = str(problem).replace("\n", "\n" + " " * 10)
            terminal.line(f"  {problem.level:7} {text}", style)
    errors, warnings = len(report.errors), len(report.warnings)
    summary = f"{errors} error{'s' if errors != 1 else ''}, {warnings} warning{'s' if warnings != 1 else ''}"
    terminal.line(summary, "bold red" if errors else "bold green")
