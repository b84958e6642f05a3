"""Command line of the local stand-in host.

    python -m keltohost run PLUGIN_DIR [FLOW] [options]   run a flow of a plugin
    python -m keltohost run --resume WORK_DIR [options]   take up a run that was stopped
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
from collections.abc import Iterator, Sequence
from typing import Any, Optional, TextIO

from . import install as installHost
from . import joblabels, resume, slurmwait
from .checking import checkPlugin
from .diagnostics import describeException, isCollectingLogs
from .execution import DEFAULT_POLL_SECONDS, FlowRun, RunInterrupted, RunResult
from .loading import PluginLoadError, defaultDataDir, defaultWorkDir, findFlow, loadPlugin
from .planning import BlockRun, BlockState, FlowPlan
from .progress import JobProgress, Reporter
from .flows import Flow
from .report import RunStatus, buildReport, writeReport
from .slurmwait import JobView
from .workstate import ManifestError, lockWorkDir, readManifest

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


def jobStateText(job: Any, assumed: set[str]) -> str:
    """The job's state, marked when it was assumed (Slurm could not tell)."""
    state = jobState(job)
    return f"{state} (assumed)" if joblabels.trackingID(job) in assumed else state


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
        self.view: Optional[JobView] = None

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
        view = self.view
        assumed = view.assumed if view is not None else set()
        notice = _notice(view)
        table = Table(box=None, padding=(0, 2), show_edge=False)
        for column in ("Job", "State", "Run time", "Exit code", "Node"):
            table.add_column(column)
        for job in self.jobs[:_JOB_ROWS]:
            state = jobState(job)
            table.add_row(
                joblabels.jobLabel(job),
                Text(jobStateText(job, assumed), style=_STATE_STYLE.get(state, "")),
                str(getattr(job, "elapsed_time", None) or ""),
                str(getattr(job, "exit_code", None) or ""),
                str(getattr(job, "nodes", None) or ""),
            )
        if len(self.jobs) > _JOB_ROWS:
            table.add_row(f"… {len(self.jobs) - _JOB_ROWS} more", "", "", "", "")
        parts = [header] + ([Text(notice, style="bold yellow")] if notice else []) + [table]
        return Group(*parts, Text(joblabels.summarize(self.jobs), style="dim"))


def _notice(view: Optional[JobView]) -> Optional[str]:
    """What the runner says beside the jobs: Slurm out of reach, or the jobs cancelled."""
    if view is None:
        return None
    if view.unreachable is not None:
        return (
            f"Slurm cannot be reached (for {clock(view.unreachableSeconds)}); still waiting, giving up after "
            f"{clock(view.unreachableLimit)}. {view.unreachable}"
        )
    if view.note == "cancelled":
        return "Interrupted: the jobs were cancelled"
    return None


class _LiveProgress(JobProgress):
    def __init__(self, board: _JobBoard, live: Any) -> None:
        self.board = board
        self.live = live

    def update(self, run: BlockRun, view: JobView) -> None:
        self.board.jobs = list(view.jobs)
        self.board.status = view.status
        self.board.view = view
        self.board.lastPoll = time.monotonic()
        self.live.refresh()


class _LineProgress(JobProgress):
    """Plain output: one line each time the jobs' states change, one when
    Slurm goes out of reach and one when it answers again."""

    def __init__(self, terminal: Terminal) -> None:
        self.terminal = terminal
        self.last: Optional[str] = None
        self.outOfReach = False

    def update(self, run: BlockRun, view: JobView) -> None:
        if (view.unreachable is not None) != self.outOfReach:
            self.outOfReach = view.unreachable is not None
            text = _notice(view) if self.outOfReach else "Slurm answers again"
            self.terminal.line(f"    [{clock(view.elapsed)}] {text}", "yellow")
        text = f"{joblabels.summarize(view.jobs)}; block status {view.status}"
        if view.note == "cancelled":
            text += "; " + (_notice(view) or "")
        if text != self.last:
            self.last = text
            self.terminal.line(f"    [{clock(view.elapsed)}] jobs: {text}", "dim")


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
        elif run.kept:
            pieces.append((" in an earlier run", "dim"))
        elif run.status != "skipped":
            pieces.append((f" in {run.seconds:.1f} s", "dim"))
        if run.isSlurm and run.jobs:
            pieces.append((f"  jobs: {joblabels.summarize(run.jobs)}", "dim"))
        self.terminal.parts(*pieces)
        if run.status == "failed" and run.cause:
            self.terminal.line("      " + _shorten(run.cause.splitlines()[0]), "red")

    def flowFinished(self, result: RunResult) -> None:
        printSummary(self.terminal, result, self.verbose, self.flowRun)


def printSummary(terminal: Terminal, result: RunResult, verbose: bool, flowRun: Optional[FlowRun] = None) -> None:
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
            assumed = flowRun.state.assumed(run.placedID) if flowRun is not None else set()
            terminal.line(f"    Slurm jobs: {joblabels.summarize(run.jobs)}", "bold")
            for job in run.jobs[:_JOB_ROWS]:
                exitCode = getattr(job, "exit_code", None)
                extra = f" (exit code {exitCode})" if exitCode else ""
                terminal.line(f"      {joblabels.jobLabel(job)}  {jobStateText(job, assumed)}{extra}")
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
        if not self.verbose and isCollectingLogs():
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


class _RunRecord:
    """What the report of a run needs, filled in as the run goes."""

    def __init__(self) -> None:
        self.plugin: Optional[str] = None
        self.flow: Optional[str] = None
        self.flowFile: Optional[str] = None
        self.problems: list[str] = []
        self.flowRun: Optional[FlowRun] = None
        self.runs: list[BlockRun] = []
        self.status = RunStatus.FAILED
        self.manifestReport: Optional[str] = None  # where the run being resumed was asked to report

    def refused(self, text: str) -> None:
        self.problems.append(text)
        self.status = RunStatus.FAILED

    def document(self, seconds: float) -> dict[str, Any]:
        flowRun = self.flowRun
        if flowRun is not None:
            if flowRun.flow is not None:
                self.flow = flowRun.flow.name
                self.flowFile = flowRun.flowPath
            if flowRun.plan is not None:
                self.runs = flowRun.plan.order
        assumed = {run.placedID: flowRun.state.assumed(run.placedID) for run in self.runs} if flowRun else {}
        return buildReport(self.status, seconds, self.plugin, self.flow, self.flowFile, self.problems, self.runs,
                           assumed)


def _flowName(path: str) -> Optional[str]:
    with contextlib.suppress(Exception):
        return Flow.read(path).name
    return None


def _option(arguments: argparse.Namespace, manifest: Optional[dict[str, Any]], name: str, default: Any) -> Any:
    """An option given on the command line, else the one the resumed run was started with, else the default."""
    given = getattr(arguments, name)
    if given is not None:
        return given
    return resume.manifestOption(manifest, name, default) if manifest is not None else default


def _startRun(arguments: argparse.Namespace, terminal: Terminal, record: _RunRecord,
              stack: contextlib.ExitStack) -> Optional[FlowRun]:
    """The run to start (a new one, or the resumed one); None when it is refused."""
    poll = _option(arguments, None, "poll", DEFAULT_POLL_SECONDS)
    limit = _option(arguments, None, "unreachable_timeout", slurmwait.DEFAULT_UNREACHABLE_SECONDS)
    if arguments.resume:
        workDir = os.path.abspath(arguments.resume)
        try:
            manifest = readManifest(workDir)
            record.flowFile = manifest["flowFile"]
            record.manifestReport = resume.manifestOption(manifest, "report")
            stack.enter_context(lockWorkDir(workDir))
            poll = _option(arguments, manifest, "poll", DEFAULT_POLL_SECONDS)
            limit = _option(arguments, manifest, "unreachable_timeout", slurmwait.DEFAULT_UNREACHABLE_SECONDS)
            reporter = TerminalReporter(terminal, poll, arguments.verbose)
            flowRun, _ = resume.openResumed(workDir, reporter=reporter, pollSeconds=poll, unreachableSeconds=limit)
        except (ManifestError, PluginLoadError, OSError) as error:
            terminal.line(f"Cannot resume the run: {error}", "bold red")
            record.refused(str(error))
            return None
        record.plugin = flowRun.loaded.id
        terminal.parts(("Resuming ", "dim"), (workDir, "bold"), (f"  (plugin {flowRun.loaded.id})", "dim"))
        return flowRun

    dataDir = os.path.abspath(arguments.data_dir or defaultDataDir())
    try:
        loaded = loadPlugin(arguments.plugin_dir)
        record.plugin = loaded.id
        flowFile = findFlow(loaded.folder, arguments.flow)
    except PluginLoadError as error:
        terminal.line(f"Cannot load the plugin: {error}", "bold red")
        record.refused(str(error))
        return None
    record.flowFile, record.flow = flowFile, _flowName(flowFile)
    for line in loaded.logRecords:
        terminal.line(f"{line.levelname.lower()}: {line.getMessage()}", "yellow")
    workDir = os.path.abspath(arguments.work_dir or defaultWorkDir(dataDir, loaded.id, flowFile))
    try:
        stack.enter_context(lockWorkDir(workDir))
    except (ManifestError, OSError) as error:
        terminal.line(f"Cannot run the flow: {error}", "bold red")
        record.refused(str(error))
        return None
    meta = loaded.meta
    terminal.parts(("Plugin ", "dim"), (f"{meta.name}", "bold"), (f" ({loaded.id} {meta.version})", "dim"))
    shown = os.path.relpath(flowFile)
    terminal.parts(("Flow   ", "dim"), (flowFile if shown.startswith(os.pardir) else shown, "bold"))
    terminal.parts(("Work   ", "dim"), (workDir, ""))
    config = dict(arguments.config or [])
    options = {"poll": poll, "unreachable_timeout": limit,
               "report": os.path.abspath(arguments.report) if arguments.report else None}
    return FlowRun(
        loaded,
        flowFile,
        workDir,
        dataDir,
        reporter=TerminalReporter(terminal, poll, arguments.verbose),
        pollSeconds=poll,
        configValues=config,
        unreachableSeconds=limit,
        manifest=resume.manifestFor(loaded.folder, flowFile, dataDir, config, options),
    )


def _runFlow(arguments: argparse.Namespace, terminal: Terminal, record: _RunRecord) -> int:
    with contextlib.ExitStack() as stack:
        flowRun = _startRun(arguments, terminal, record, stack)
        if flowRun is None:
            return EXIT_FAILED
        record.flowRun = flowRun
        try:
            result = flowRun.run()
        except RunInterrupted as error:
            record.status = RunStatus.INTERRUPTED
            terminal.line(str(error), "bold yellow")
            if arguments.resume is None:
                terminal.line(f"Take it up again with: python -m keltohost run --resume {flowRun.workDir}", "yellow")
            return EXIT_INTERRUPTED
        except Exception as error:
            text = str(error) if isinstance(error, PluginLoadError) else describeException(error)
            terminal.line(f"Cannot run the flow: {text}", "bold red")
            record.refused(text)
            if arguments.verbose and not isinstance(error, PluginLoadError):
                raise
            return EXIT_FAILED
        record.status = RunStatus.COMPLETED if result.success else RunStatus.FAILED
        if not result.success and result.failed is None and result.error:
            if all(run.status == "skipped" for run in result.runs):
                record.problems.append(result.error)  # nothing ran: the run refused to start
        return EXIT_OK if result.success else EXIT_FAILED


def commandRun(arguments: argparse.Namespace, terminal: Terminal) -> int:
    """Runs (or resumes) a flow; with --report, writes the report however the run ends."""
    started = time.monotonic()
    record = _RunRecord()
    reportPath = arguments.report
    try:
        code = _runFlow(arguments, terminal, record)
    except KeyboardInterrupt:
        record.status = RunStatus.INTERRUPTED
        code = EXIT_INTERRUPTED
        terminal.line("Interrupted.", "bold yellow")
    finally:
        # A resumed run reports where the run it resumes was asked to, unless told otherwise.
        reportPath = reportPath or record.manifestReport
        if reportPath:
            try:
                writeReport(reportPath, record.document(time.monotonic() - started))
            except Exception as error:
                terminal.line(f"Cannot write the report '{reportPath}': {describeException(error)}", "bold red")
                code = EXIT_FAILED
    return code


def commandCheck(arguments: argparse.Namespace, terminal: Terminal) -> int:
    report = checkPlugin(arguments.plugin_dir)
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
        "(see docs/run-report.schema.json)",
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
