"""The hand-written type stubs (python/KeltoAPI/*.pyi) describe the compiled modules exactly.

mypy's stubtest compares the stubs with the installed modules: every name and member present on one side
and not the other, method kinds (static, class, instance), properties that are read-only at run time, and
metaclasses; its allowlist (stubtest-allowlist.txt) says what it reports that a stub cannot express.

What stubtest does not see is checked here, with the stubs read by `ast`: the order in which each module
binds its names; for every class its bases, enumeration values and their order, model fields with their
aliases and defaults, the parameter names of compiled callables (stubtest cannot read their signatures),
private members (stubtest passes over names that start with "_"), attributes kept on instances, and classes
made unhashable. Then mypy in strict mode checks a realistic plugin script (and the examples) against the
stubs.
"""

from __future__ import annotations

import ast
import dataclasses
import difflib
import importlib
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import pytest

from tests.helpers.remote import FakeRemote

# The same answer on every interpreter and build: run once per CI run.
pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parents[2]
STUB_DIR = ROOT / "python" / "KeltoAPI"
HERE = Path(__file__).resolve().parent
SAMPLE_PLUGIN = HERE / "sample_plugin.py"
STUBTEST_ALLOWLIST = HERE / "stubtest-allowlist.txt"
EXAMPLES = ROOT / "examples"
MODULES = ("plugins", "smiles")

# Kinds of member the stubs declare.
METHOD, STATIC, CLASSMETHOD, PROPERTY, ATTRIBUTE, MEMBER, FIELD, CLASS = (
    "method", "staticmethod", "classmethod", "property", "attribute", "enum member", "model field", "class",
)


# ----------------------------------------------------------------------------------------------------
# Reading the stubs


@dataclasses.dataclass
class StubMember:
    name: str
    kind: str
    params: Optional[List[str]] = None  # callables: parameter tokens, self/cls left out
    value: Any = None  # enumeration members: the value
    alias: Optional[str] = None  # model fields: Field(alias=...)
    has_default: bool = False  # model fields
    nested: Optional["StubClass"] = None  # nested classes


@dataclasses.dataclass
class StubClass:
    name: str
    bases: List[str]
    members: Dict[str, StubMember]

    @property
    def is_enum(self) -> bool:
        return "Enum" in self.bases


@dataclasses.dataclass
class StubModule:
    names: List[str]  # public names in order of definition
    classes: Dict[str, StubClass]

    def declares(self, cls: StubClass, name: str) -> bool:
        """The class or one of its ancestors declared in the same stub declares the name."""
        return name in cls.members or any(self.declares(self.classes[b], name) for b in cls.bases if b in self.classes)


# Token of a positional-only parameter, whose name callers cannot use: a stub's parameter before "/", and
# an argument that the compiled function leaves unnamed (its signature calls it arg0, arg1, ...).
POSITIONAL = "<positional-only>"


def _param_tokens(args: ast.arguments, drop_first: bool) -> List[str]:
    tokens = [POSITIONAL] * len(args.posonlyargs) + [a.arg for a in args.args]
    if drop_first:
        tokens = tokens[1:]
    if args.vararg is not None:
        tokens.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        tokens.append("*")
    tokens += [a.arg for a in args.kwonlyargs]
    if args.kwarg is not None:
        tokens.append("**" + args.kwarg.arg)
    return tokens


def _is_classvar(annotation: ast.expr) -> bool:
    target = annotation.value if isinstance(annotation, ast.Subscript) else annotation
    return ast.unparse(target) in ("ClassVar", "typing.ClassVar")


def _parse_class(node: ast.ClassDef, models: set[str]) -> StubClass:
    """One class of a stub; `models` names the pydantic models declared so far, whose annotated
    attributes are model fields."""
    bases = [ast.unparse(b) for b in node.bases]
    is_enum = "Enum" in bases
    is_model = any(b == "BaseModel" or b in models for b in bases)
    if is_model:
        models.add(node.name)
    members: Dict[str, StubMember] = {}
    for stmt in node.body:
        if isinstance(stmt, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in stmt.decorator_list}
            if "property" in decorators:
                kind = PROPERTY
            elif "staticmethod" in decorators:
                kind = STATIC
            elif "classmethod" in decorators:
                kind = CLASSMETHOD
            else:
                kind = METHOD
            members[stmt.name] = StubMember(stmt.name, kind, _param_tokens(stmt.args, drop_first=kind != STATIC))
        elif isinstance(stmt, ast.AnnAssign) and isinstance(stmt.target, ast.Name):
            name, value = stmt.target.id, stmt.value
            if not is_model or _is_classvar(stmt.annotation):
                members[name] = StubMember(name, ATTRIBUTE)
                continue
            alias, has_default = None, value is not None
            if isinstance(value, ast.Call) and ast.unparse(value.func) == "Field":
                alias = next((ast.literal_eval(k.value) for k in value.keywords if k.arg == "alias"), None)
                has_default = bool(value.args) or any(k.arg in ("default", "default_factory") for k in value.keywords)
            members[name] = StubMember(name, FIELD, alias=alias, has_default=has_default)
        elif isinstance(stmt, ast.Assign):
            for target in stmt.targets:
                if isinstance(target, ast.Name):
                    if is_enum:
                        members[target.id] = StubMember(target.id, MEMBER, value=ast.literal_eval(stmt.value))
                    else:
                        members[target.id] = StubMember(target.id, ATTRIBUTE)
        elif isinstance(stmt, ast.ClassDef):
            members[stmt.name] = StubMember(stmt.name, CLASS, nested=_parse_class(stmt, models))
    return StubClass(node.name, bases, members)


def read_stub(module: str) -> StubModule:
    tree = ast.parse((STUB_DIR / f"{module}.pyi").read_text(encoding="utf-8"))
    names: List[str] = []
    classes: Dict[str, StubClass] = {}
    models: set[str] = set()
    for stmt in tree.body:
        if isinstance(stmt, ast.ImportFrom):
            # Only the explicit re-export form "import x as x" binds a public name of the module.
            names += [a.name for a in stmt.names if a.asname == a.name]
        elif isinstance(stmt, ast.ClassDef):
            names.append(stmt.name)
            classes[stmt.name] = _parse_class(stmt, models)
        elif isinstance(stmt, ast.FunctionDef):
            names.append(stmt.name)
        elif isinstance(stmt, ast.Assign):
            names += [t.id for t in stmt.targets if isinstance(t, ast.Name)]
        elif isinstance(stmt, ast.AnnAssign) and isinstance(stmt.target, ast.Name):
            names.append(stmt.target.id)
    # Private names are the stub's own typing helpers (protocols of the server's objects).
    return StubModule([n for n in names if not n.startswith("_")], classes)


STUBS = {module: read_stub(module) for module in MODULES}


# ----------------------------------------------------------------------------------------------------
# Reading the live modules


def live_module(module: str) -> Any:
    return importlib.import_module(f"KeltoAPI.{module}")


def _live_params(obj: Any) -> Optional[List[str]]:
    """Parameter tokens of a live callable (self/cls left out), or None when they cannot be known.

    Python callables answer inspect.signature; compiled functions carry their signature as the first
    line of their docstring ("name(self: ..., id: object, ...) -> ...")."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        tokens: List[str] = []
        star_done = False
        for p in signature.parameters.values():
            if p.kind is p.VAR_POSITIONAL:
                tokens.append("*" + p.name)
                star_done = True
            elif p.kind is p.KEYWORD_ONLY and not star_done:
                tokens += ["*", p.name]
                star_done = True
            elif p.kind is p.VAR_KEYWORD:
                tokens.append("**" + p.name)
            else:
                tokens.append(p.name)
        return tokens[1:] if tokens[:1] in (["self"], ["cls"]) else tokens
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or "Overloaded function." in doc:
        return None
    first = doc.strip().splitlines()[0] if doc.strip() else ""
    open_at = first.find("(")
    if open_at <= 0 or not first[:open_at].replace("_", "a").replace(".", "a").isalnum():
        return None
    tokens = []
    depth, current, quote = 0, "", ""
    for ch in first[open_at + 1 :]:
        if quote:
            current += ch
            if ch == quote:
                quote = ""
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif ch == "," and depth == 0:
            tokens.append(current)
            current = ""
            continue
        current += ch
    if current.strip():
        tokens.append(current)
    names = [t.split(":")[0].split("=")[0].strip() for t in tokens]
    names = [POSITIONAL if re.fullmatch(r"arg\d+", n) else n for n in names if n and n != "/"]
    return names[1:] if names[:1] in (["self"], ["cls"]) else names


def _annotations_of(cls: type) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for k in reversed(cls.__mro__):
        ann = vars(k).get("__annotations__")
        if isinstance(ann, dict):
            out.update(ann)
    return out


# Sample instances, so that attributes kept on instances (exception attributes, model fields) are
# seen. Building them needs the host stand-in, which tests/conftest.py installs.


def _variable(p: Any) -> Any:
    return p.PluginVariable("v", "V", "d", p.VariableTypes.STRING)


SAMPLES: Dict[str, Callable[[Any], Any]] = {
    "UniqueVariableIDException": lambda p: p.UniqueVariableIDException("m", "x"),
    "OutputIDNotFound": lambda p: p.OutputIDNotFound("m"),
    "BlockNotFoundError": lambda p: p.BlockNotFoundError("b"),
    "PluginRemote": lambda p: p.PluginRemote(FakeRemote(default=""), p.PluginBlock("B", "d", id="b")),
    "PluginEndpoint": lambda p: p.PluginEndpoint("/u", ["GET"], print),
    "PluginPage": lambda p: p.PluginPage("p", "P", "d", "<p></p>"),
    "PluginVariable": _variable,
    "CustomVariable": lambda p: p.CustomVariable("v", "V", "d", p.VariableTypes.STRING, "page"),
    "VariableGroup": lambda p: p.VariableGroup("g", "G", "d", [_variable(p)]),
    "VariableList": lambda p: p.VariableList("l", "L", "d", [_variable(p)]),
    "BlockVarPair": lambda p: p.BlockVarPair(0, "b", "v", "string"),
    "BlockConnection": lambda p: p.BlockConnection(
        p.BlockVarPair(0, "a", "v", "string"), p.BlockVarPair(1, "b", "v", "string"), False
    ),
    "PluginBlock": lambda p: p.PluginBlock("B", "d", id="b"),
    "NoteBlock": lambda p: p.NoteBlock("N", "d", id="n"),
    "GhostBlock": lambda p: p.GhostBlock("g"),
    "PluginConfig": lambda p: p.PluginConfig("C", "d", variables=[_variable(p)], id="c"),
    "InputBlock": lambda p: p.InputBlock("I", "d", _variable(p), id="i"),
    "KeltoPydanticModel": lambda p: p.KeltoPydanticModel(),
    "SlurmJob": lambda p: p.SlurmJob(JobId="1", JobState="RUNNING"),
    "SlurmBlock": lambda p: p.SlurmBlock("S", "d", None, None, id="s"),
    "PluginMetaModel": lambda p: p.PluginMetaModel(
        id="x", name="X", description="d", author="a", version="1", pluginFile="x.py"
    ),
    "Plugin": lambda p: p.Plugin(noMetaLoad=True),
    "SmilesAPI": lambda s: s.SmilesAPI(),
}


# ----------------------------------------------------------------------------------------------------
# Comparison


def compare_class(stub: StubModule, scls: StubClass, live: Any, where: str, instance: Any) -> List[str]:
    """What the stub declares of one class and stubtest does not check."""
    problems: List[str] = []
    is_model = hasattr(live, "model_fields")
    fields: Dict[str, Any] = dict(live.model_fields) if is_model else {}
    annotations = _annotations_of(live)
    instance_vars = set(vars(instance)) if instance is not None and hasattr(instance, "__dict__") else set()

    live_bases = [b.__name__ for b in live.__bases__ if b.__name__ not in ("object", "pybind11_object")]
    if live_bases != scls.bases:
        problems.append(f"{where}: bases differ: stub {scls.bases}, module {live_bases}")

    for name, member in scls.members.items():
        label = f"{where}.{name}"
        if member.kind == MEMBER:
            if name not in live.__members__:
                problems.append(f"{label}: enumeration member missing from the module")
            elif live[name].value != member.value:
                problems.append(f"{label}: value differs: stub {member.value!r}, module {live[name].value!r}")
        elif member.kind == FIELD:
            if name not in fields:
                problems.append(f"{label}: model field missing from the module")
                continue
            if (member.alias or None) != (fields[name].alias or None):
                problems.append(f"{label}: alias differs: stub {member.alias!r}, module {fields[name].alias!r}")
            if member.has_default == fields[name].is_required():
                problems.append(f"{label}: the stub {'gives' if member.has_default else 'gives no'} default, "
                                f"the module's field is {'required' if fields[name].is_required() else 'optional'}")
        elif name == "__hash__" and member.kind == ATTRIBUTE:  # "__hash__: ClassVar[None]"
            if live.__hash__ is not None:
                problems.append(f"{label}: the stub makes the class unhashable, the module's class is hashable")
        elif member.kind == ATTRIBUTE:
            # stubtest passes over annotated attributes it cannot find on the class: they may be kept on
            # instances, so a sample instance is looked at.
            if hasattr(live, name) or name in annotations or name in instance_vars:
                continue
            hint = "" if instance is not None else " (no sample instance to look on)"
            problems.append(f"{label}: declared by the stub as an attribute, missing from the module{hint}")
        elif member.kind == CLASS:
            if member.nested is not None and isinstance(getattr(live, name, None), type):
                problems += compare_class(stub, member.nested, getattr(live, name), label, None)
        elif member.kind in (METHOD, STATIC, CLASSMETHOD) and hasattr(live, name):
            problems += _compare_params(label, member, getattr(live, name))
    # Members the stub must declare and stubtest does not ask for: the class's private members (stubtest
    # passes over names that start with "_") and the attributes a fresh instance keeps in its own __dict__.
    foreign = [k for k in live.__mro__[1:] if k.__module__ != live.__module__]
    private = {n for n in vars(live) if n.startswith("_") and not n.startswith("__") and not n.startswith("_pybind11")}
    for name in sorted((private | instance_vars) - set(fields)):
        if name.startswith("__") or any(hasattr(k, name) for k in foreign):
            continue  # machinery of Exception, Enum, pydantic's BaseModel
        if not stub.declares(scls, name):
            problems.append(f"{where}.{name}: the module's class or its instances carry this member, "
                            "the stub does not declare it")
    # Unhashable by the module's own doing (not inherited from a class of another package, such as
    # pydantic's BaseModel): the stub must say so, or mypy lets plugin code put instances in sets.
    own_doing = all(k.__hash__ is not None for k in live.__mro__ if k.__module__ != live.__module__)
    if live.__hash__ is None and own_doing and not stub.declares(scls, "__hash__"):
        problems.append(f"{where}: the module's class is unhashable, the stub does not say so "
                        "(__hash__: ClassVar[None])")

    if scls.is_enum:
        stub_order = [n for n, m in scls.members.items() if m.kind == MEMBER]
        live_order = list(live.__members__)
        if stub_order != live_order and set(stub_order) == set(live_order):
            problems.append(f"{where}: enumeration members in another order:\n" + _diff(stub_order, live_order))
    if is_model:
        stub_fields = [n for n, m in scls.members.items() if m.kind == FIELD]
        inherited = set().union(*(getattr(b, "model_fields", {}).keys() for b in live.__bases__))
        own_fields = [n for n in fields if n not in inherited]
        if stub_fields != own_fields:
            problems.append(f"{where}: model fields differ:\n" + _diff(stub_fields, own_fields))
    return problems


def _compare_params(label: str, member: StubMember, live_obj: Any) -> List[str]:
    live_params = _live_params(live_obj)
    if live_params is None or member.params is None or live_params == member.params:
        return []
    return [f"{label}: parameters differ:\n" + _diff(member.params, live_params)]


def _diff(stub: List[str], live: List[str]) -> str:
    lines = difflib.unified_diff(stub, live, "stub", "module", lineterm="", n=len(stub) + len(live))
    return "\n".join("    " + line for line in lines)


# ----------------------------------------------------------------------------------------------------
# Tests


@pytest.mark.parametrize("module", MODULES)
def test_module_binds_the_names_of_the_stub_in_order(module: str) -> None:
    live = live_module(module)
    live_names = [n for n in vars(live) if not n.startswith("_")]
    if live_names != STUBS[module].names:
        pytest.fail(
            f"KeltoAPI.{module}: names bound by the module differ from the stub:\n"
            + _diff(STUBS[module].names, live_names),
            pytrace=False,
        )


CLASS_CASES = [(module, name) for module in MODULES for name in STUBS[module].classes if not name.startswith("_")]


@pytest.mark.parametrize("module, name", CLASS_CASES, ids=[f"{m}.{n}" for m, n in CLASS_CASES])
def test_class_matches_its_stub(module: str, name: str) -> None:
    live = live_module(module)
    if not hasattr(live, name):
        pytest.fail(f"KeltoAPI.{module} has no class {name}, which the stub declares", pytrace=False)
    instance = None
    problems: List[str] = []
    if name in SAMPLES:
        try:
            instance = SAMPLES[name](live)
        except Exception as exc:  # the comparison goes on without the instance's own attributes
            problems.append(f"{name}: could not build a sample instance: {type(exc).__name__}: {exc}")
    problems += compare_class(STUBS[module], STUBS[module].classes[name], getattr(live, name), name, instance)
    if problems:
        pytest.fail(f"KeltoAPI.{module}.{name} and its stub differ:\n" + "\n".join(problems), pytrace=False)


def test_stubtest_finds_no_difference() -> None:
    """mypy's stubtest, run on the modules this interpreter imports (the installed package), against the
    stubs of this tree; the entries of its allowlist must all still be needed."""
    pytest.importorskip("mypy.stubtest", reason="mypy belongs to the test extra (pip install '.[test]')")
    env = dict(os.environ, MYPYPATH=str(STUB_DIR.parent))
    command = [sys.executable, "-m", "mypy.stubtest", "--concise", "--allowlist", str(STUBTEST_ALLOWLIST),
               *(f"KeltoAPI.{m}" for m in MODULES)]
    result = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"stubtest reports differences:\n{result.stdout}{result.stderr}"


def test_installed_package_ships_the_stubs() -> None:
    import KeltoAPI

    package = Path(KeltoAPI.__file__).resolve().parent
    missing = [f for f in ("py.typed", "plugins.pyi", "smiles.pyi") if not (package / f).is_file()]
    assert not missing, f"{package} lacks {missing}"


def test_sample_plugin_runs_against_the_module(monkeypatch: pytest.MonkeyPatch) -> None:
    """The keyword arguments that the stubs let the sample use are accepted by the compiled classes."""
    spec = importlib.util.spec_from_file_location("kelto_sample_plugin", SAMPLE_PLUGIN)
    assert spec is not None and spec.loader is not None
    sample = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "kelto_sample_plugin", sample)
    spec.loader.exec_module(sample)
    assert [b.id for b in sample.plugin.blocks] == [
        "sample.describe", "sample.molecule_input", "sample.conformers"
    ]
    assert [p.id for p in sample.plugin.pages] == ["sample.viewer"]
    assert sample.plugin.config == {"scratch": "/tmp"}


_MYPY_CACHE: List[Path] = []


def run_mypy(files: List[Path], tmp_path_factory: pytest.TempPathFactory) -> subprocess.CompletedProcess[str]:
    """mypy --strict over the stubs and the given files; one cache for the session."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is not installed; it belongs to the test extra (pip install '.[test]')")
    if not _MYPY_CACHE:
        _MYPY_CACHE.append(tmp_path_factory.mktemp("mypy-cache"))
    # The stubs of the source tree are the ones checked, whichever copy of the package is installed.
    env = dict(os.environ, MYPYPATH=str(STUB_DIR.parent))
    stubs = [STUB_DIR / f"{m}.pyi" for m in MODULES]
    command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
               "--cache-dir", str(_MYPY_CACHE[0]), *map(str, stubs), *map(str, files)]
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)


def test_mypy_strict_passes_on_a_plugin_script(tmp_path_factory: pytest.TempPathFactory) -> None:
    result = run_mypy([SAMPLE_PLUGIN], tmp_path_factory)
    assert result.returncode == 0, f"mypy --strict failed:\n{result.stdout}{result.stderr}"


def test_mypy_strict_passes_on_the_examples(tmp_path_factory: pytest.TempPathFactory) -> None:
    if not EXAMPLES.is_dir():
        pytest.skip("examples/ does not exist yet")
    files = sorted(p for p in EXAMPLES.rglob("*.py") if "__pycache__" not in p.parts)
    if not files:
        pytest.skip("examples/ holds no Python file yet")
    result = run_mypy(files, tmp_path_factory)
    assert result.returncode == 0, f"mypy --strict failed:\n{result.stdout}{result.stderr}"


MISTAKES = """\
from KeltoAPI.plugins import PluginBlock, PluginVariable, SlurmBlock, SlurmJob, VariableTypes
from KeltoAPI.smiles import SmilesAPI

PluginVariable(1, "A", "d", VariableTypes.STRING)  # error
PluginVariable("a", "A", "d", VariableTypes.STRING, categry="x")  # error
PluginVariable("a", "A", "d", VariableTypes.STRNG)  # error
SlurmBlock("S", "d", None)  # error


def action(block: PluginBlock) -> None:
    block.remote.submitJob(("a.sh", "b.sh"))  # error
    count: int = block.remote.command("ls")  # error
    block.setOutput(3, None)  # error
    block.inputs = {}  # error


state: str = SlurmJob.parseScontrolToSlurmJob("JobId=1 JobState=RUNNING").state  # error
SmilesAPI().addSmiles(["CCO"])  # error
"""


def test_mypy_rejects_plugin_mistakes(tmp_path_factory: pytest.TempPathFactory) -> None:
    """The stubs give real types, not Any: each marked line of a faulty script is reported."""
    script = tmp_path_factory.mktemp("mistakes") / "mistakes.py"
    script.write_text(MISTAKES, encoding="utf-8")
    result = run_mypy([script], tmp_path_factory)
    expected = {n for n, line in enumerate(MISTAKES.splitlines(), 1) if line.endswith("# error")}
    reported = {
        int(line.split(":")[1]) for line in result.stdout.splitlines() if line.startswith(str(script) + ":")
        and ": error:" in line
    }
    assert reported == expected, f"mypy reported lines {sorted(reported)}:\n{result.stdout}{result.stderr}"
