"""Plugins, blocks, variables, remotes and Slurm jobs of the Kelto plugin SDK.

Type information for the compiled module. Names are declared in the order in which the module binds
them; tests/stubs/test_stubs.py keeps this file in step with the module.
"""

from contextlib import AbstractContextManager
from datetime import datetime
from enum import Enum
from types import TracebackType
from typing import (
    Any,
    Callable,
    ClassVar,
    Dict,
    List,
    Literal,
    NoReturn,
    Optional,
    Protocol,
    TypeVar,
    Union,
    type_check_only,
)

from pydantic import BaseModel, Field
from typing_extensions import Self, TypeAlias

from KeltoAPI.utils import ResetRemoteException as ResetRemoteException
from KeltoAPI.utils import get_unique_dir_name as get_unique_dir_name

# The server's remote and flow objects. The module does not bind these names: they stand for what the
# SDK uses of the server's RemotesAPI and Flow classes.
class _RemotesAPI(Protocol):
    def command(
        self,
        command: str,
        timeout: Optional[int] = ...,
        forceLocal: bool = ...,
        mergeStdErr: bool = ...,
        env: Optional[Dict[str, str]] = ...,
    ) -> str: ...
    def transferTo(self, source: str, destination: str) -> Optional[str]: ...
    def transferFrom(self, source: str, destination: str) -> Optional[str]: ...
    def cd(self, path: str) -> AbstractContextManager[Any]: ...
    @property
    def userHome(self) -> str: ...
    @property
    def workDir(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def host(self) -> str: ...

class _Flow(Protocol):
    @property
    def path(self) -> Optional[str]: ...
    def write(self) -> None: ...

# The metaclass of the compiled classes: pybind11's own class type, which the module does not bind.
@type_check_only
class _Pybind11Type(type): ...

class UniqueVariableIDException(Exception):
    """Exception that is raised when a variable ID is not unique inside a block."""

    variableId: str
    def __init__(self, message: str, variableId: str = "Unknown") -> None: ...

T = TypeVar("T", str, list[str])

class PluginRemote(metaclass=_Pybind11Type):
    """Remote interface for blocks"""

    class _DirectoryChange(metaclass=_Pybind11Type):
        def __enter__(self) -> None: ...
        def __exit__(
            self,
            exc_type: Optional[type[BaseException]],
            exc_value: Optional[BaseException],
            traceback: Optional[TracebackType],
            /,
        ) -> bool: ...

    _remote: _RemotesAPI
    block: PluginBlock
    def __init__(self, remote: _RemotesAPI, block: PluginBlock) -> None: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> Self: ...
    def command(
        self,
        command: str,
        timeout: Optional[int] = None,
        forceLocal: bool = False,
        mergeStdErr: bool = True,
        env: Optional[Dict[str, str]] = None,
    ) -> str:
        """Runs a shell command on the block's machine and returns its output."""
    def sendData(self, source: str, destination: str) -> str:
        """Copies a local file to the block's machine ("~" in destination is the remote home)."""
    def getData(self, source: str, destination: str) -> str:
        """Copies a file of the block's machine here ("~" in source is the remote home)."""
    def submitJob(
        self,
        script: T,
        changeDir: bool = True,
        arguments: Optional[list[str]] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> T:
        """Submits one batch script (returns its job id) or a list of them (returns a list of job ids)."""
    def cd(self, path: str) -> AbstractContextManager[None]:
        """Context manager under which the remote's commands run in path."""
    @property
    def userHome(self) -> str: ...
    @property
    def workDir(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def host(self) -> str: ...
    @property
    def isLocal(self) -> bool: ...

class PluginEndpoint(metaclass=_Pybind11Type):
    """Endpoints for plugin pages."""

    url: str
    methods: List[str]
    function: Callable[..., Any]
    def __init__(self, url: str, methods: List[str], function: Callable[..., Any]) -> None: ...

class PluginPage(metaclass=_Pybind11Type):
    """Class that defines a page that can be accessed from the extension menu."""

    endpoints: List[PluginEndpoint]
    _pageInfo: Dict[str, Any]
    id: str
    name: str
    description: str
    html: str
    hidden: bool
    path: str
    def __init__(
        self, id: str, name: str, description: str, html: str, hidden: bool = False, path: str = "/"
    ) -> None: ...
    def addEndpoint(self, endpoint: PluginEndpoint) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...

class VariableTypes(str, Enum):
    """The types of variables."""

    ANY = "any"
    STRING = "string"
    TEXT_AREA = "text_area"
    NUMBER = "number"
    INTEGER = "integer"
    FLOAT = "float"
    BOOLEAN = "boolean"
    STRING_LIST = "string[]"
    NUMBER_LIST = "number[]"
    NUMBER_RANGE = "[number, number, number]"
    CONSTRAINED_NUMBER_RANGE = "[number, number, number, constrain]"
    FILE = "file"
    FOLDER = "folder"
    MULTIPLE_STRUCTURE = "multiple_structure"
    STRUCTURE = "structure"
    HETERORES = "heterores"
    STDRES = "stdres"
    RESIDUE = "residue"
    ATOM = "atom"
    CHAIN = "chain"
    CHAIN_INTERACTIVE = "chain_interactive"
    RESIDUE_RANGE = "residue_range"
    BOX = "box"
    SPHERE = "sphere"
    SMILES = "smiles"
    _GROUP = "group"
    LIST = "list"
    _LIST = "_list"
    OBJECT = "object"
    CODE = "code"
    CUSTOM = "custom"
    RADIO = "radio"
    CHECKBOX = "checkbox"
    PASSWORD = "password"
    @staticmethod
    def getTypes() -> List[VariableTypes]:
        """All members, ordered by member name."""
    def __str__(self) -> str: ...
    def __repr__(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class PluginVariable(metaclass=_Pybind11Type):
    """Class that defines a variable that can be used in a PluginBlock."""

    id: str
    placedID: int
    _isOriginal: bool
    showInCanvas: bool
    name: str
    description: str
    type: Union[VariableTypes, str]
    disabled: bool
    required: bool
    placeholder: Optional[str]
    category: str
    defaultValue: Any
    value: Any
    allowedValues: Optional[List[Any]]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        type: Union[VariableTypes, str],
        defaultValue: Optional[Any] = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        placeholder: Optional[str] = None,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]:
        """The variable dictionary sent to the flow editor."""
    def __str__(self) -> str: ...
    def copy(self) -> Self:
        """A deep copy of the variable, not original."""
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> Self: ...

class CustomVariable(PluginVariable):
    """Custom variable which supports custom view"""

    customPage: Union[PluginPage, str]
    _isCustom: bool
    buttonTitle: Optional[str]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        type: Union[VariableTypes, str],
        customPage: Union[PluginPage, str],
        defaultValue: Any | None = None,
        allowedValues: List[Any] | None = None,
        category: str | None = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def toDict(self, minimal: bool = False) -> Dict[str, Any]: ...

class VariableGroup(PluginVariable):
    """A group of variables to be used together as input."""

    variables: List[PluginVariable]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        variables: List[PluginVariable],
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def _updateVariablesInGroup(self, values: Union[None, Dict[str, Any]]) -> None:
        """Update the values of the variables inside this group"""

class VariableList(PluginVariable):
    """A list of the designed input variables."""

    prototypes: List[PluginVariable]
    defaultValue: Optional[list[Dict[str, Any]]]
    value: Optional[list[Dict[str, Any]]]
    def __init__(
        self,
        id: str,
        name: str,
        description: str,
        prototypes: List[PluginVariable],
        defaultValue: Optional[list[Dict[str, Any]]] = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        showInCanvas: bool = False,
    ) -> None: ...
    def _updateVariablesInList(self, value: Optional[list[Dict[str, Any]]]) -> None:
        """Updates the variable in the list and takes care of the disabled variables"""

class PluginBlockTypes(str, Enum):
    """The different types of blocks."""

    BASE = "base"
    INPUT = "input"
    ACTION = "action"
    SLURM = "slurm"
    CONFIG = "config"
    GHOST = "ghost"
    NOTE = "note"
    def __str__(self) -> str: ...

class OutputIDNotFound(Exception):
    """Exception raised when an output ID is not found in the block after calling setOutput."""

class BlockVarPair(metaclass=_Pybind11Type):
    """A connection of a block for a given variable of that block."""

    blockPlacedID: int
    blockID: str
    variableID: str
    variableType: Optional[str]
    variableAllowedValues: Optional[List[Any]]
    def __init__(
        self,
        blockPlacedID: int,
        blockID: str,
        variableID: str,
        variableType: Optional[str] = None,
        variableAllowedValues: Optional[List[Any]] = None,
    ) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def __str__(self) -> str: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> Self: ...

class BlockConnection(metaclass=_Pybind11Type):
    """A connection between blocks and variables."""

    origin: BlockVarPair
    destination: BlockVarPair
    isCyclic: bool
    cycles: int
    currentCycle: int
    def __init__(
        self,
        origin: BlockVarPair,
        destination: BlockVarPair,
        isCyclic: bool,
        cycles: int = 1,
        currentCycle: int = 0,
    ) -> None: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def __str__(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> Self: ...

class BlockNotFoundError(Exception):
    """Exception raised when a block is not found."""

    blockID: str
    def __init__(self, blockID: str) -> None: ...

class PluginBlock(metaclass=_Pybind11Type):
    """The base block class for Kelto blocks. Not to be used directly."""

    _position: List[float]
    _isPlaced: bool
    _isRunning: bool
    error: bool
    blockLogs: str
    _placedID: Optional[int]
    _finishedExecution: bool
    _variableConnections: List[BlockConnection]
    _variableConnectionsReferences: List[BlockConnection]
    selectedInputGroup: str
    selectedRemote: str
    _extensionsToOpen: List[Dict[str, Any]]
    time: float
    extraData: Dict[str, Any]
    flow: _Flow
    pluginDir: str
    dirty: bool
    category: Union[None, str]
    _unique_dir: Union[None, str]
    isCustom: bool
    rawBlock: Union[None, Dict[str, Any]]
    color: Union[None, str]
    remote: PluginRemote
    config: Dict[str, Any]
    _isOriginal: bool
    id: str
    name: str
    description: str
    action: Optional[Callable[..., Any]]
    externalURL: Optional[str]
    _variables: List[PluginVariable]
    _outputs: List[PluginVariable]
    _inputGroups: Dict[str, VariableGroup]
    TYPE: Union[PluginBlockTypes, str]
    def __init__(
        self,
        name: str,
        description: str,
        action: Optional[Callable[..., Any]] = None,
        variables: List[PluginVariable] = ...,
        inputs: List[PluginVariable] = ...,
        inputGroups: List[VariableGroup] = ...,
        outputs: List[PluginVariable] = ...,
        blockType: PluginBlockTypes = ...,
        id: Optional[str] = None,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    def _parseID(self, id: str) -> str: ...
    @property
    def variables(self) -> Dict[str, Any]:
        """Values of the block's variables by identifier (a group gives a map of its members)."""
    @property
    def inputs(self) -> Dict[str, Any]:
        """Values of the inputs of the selected input group by identifier."""
    @property
    def outputs(self) -> Dict[str, Any]:
        """Values of the block's outputs by identifier."""
    @classmethod
    def _parseVariablesForBlockAccess(cls, variable: PluginVariable) -> Union[Any, Dict[str, Any]]: ...
    def _getVariables(self) -> List[PluginVariable]: ...
    def setOutput(self, id: str, value: Any) -> None:
        """Stores the value of the output id (raises OutputIDNotFound for an unknown id)."""
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __str__(self) -> str: ...
    def copy(self) -> Self:
        """A deep copy of the block (the action is shared), not original."""
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Dict[int, Any]) -> Self: ...
    def _minimalEncode(self) -> Dict[str, Any]: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def _variablesToDict(self, vars: List[PluginVariable], minimal: bool = False) -> List[Dict[str, Any]]: ...
    def _inputGroupsToDict(self, inputGroups: Dict[str, VariableGroup]) -> List[Dict[str, Any]]: ...
    def _connectionsToDict(self, references: bool = False) -> List[Dict[str, Any]]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...
    def _updateVariables(self, values: Dict[str, Any]) -> None: ...
    def _updateInputs(self, values: Dict[str, Any]) -> None: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...
    def _cleanRun(self, cleanCycles: bool = True, cleanDirty: bool = False) -> None: ...
    def _setRemote(self, remote: _RemotesAPI) -> None: ...
    @property
    def unique_block_dir_local(self) -> str:
        """Working directory of this placement on the server's machine."""
    @property
    def unique_block_dir_remote(self) -> str:
        """Working directory of this placement on the block's remote."""

class NoteBlock(PluginBlock):
    """A block used to write notes in the flow."""

    contents: str
    def __init__(self, name: str, description: str, id: Optional[str] = None) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> NoReturn: ...
    def _toDict(self) -> Dict[str, Any]: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...

class GhostBlock(PluginBlock):
    """A block used to represent missing or unavailable blocks in a flow."""

    def __init__(self, id: str) -> None: ...
    def _parseID(self, id: str) -> str: ...
    def __call__(self, *args: Any, **kwargs: Any) -> NoReturn: ...
    def _toDict(self) -> Dict[str, Any]: ...

class PluginConfig(PluginBlock):
    """Configuration block of a plugin; actions read its values through block.config."""

    def __init__(
        self,
        name: str,
        description: str,
        action: Optional[Callable[..., Any]] = None,
        variables: List[PluginVariable] = ...,
        id: Optional[str] = None,
    ) -> None: ...

class InputBlock(PluginBlock):
    """Block that asks the user for one value and passes it on as its output."""

    def __init__(
        self,
        name: str,
        description: str,
        variable: PluginVariable,
        output: Optional[PluginVariable] = None,
        action: Optional[Callable[..., Any]] = None,
        id: Optional[str] = None,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    @property
    def inputs(self) -> Dict[str, Any]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...

class KeltoPydanticModel(BaseModel):
    """Base of the SDK's validated records: a pydantic model with update() and toDict()."""

    def update(self, newValues: KeltoPydanticModel) -> None:
        """Copies every field value of newValues into this record, without validating them again."""
    def toDict(self) -> Dict[str, Any]:
        """The record as a JSON-ready dictionary keyed by the fields' aliases."""

class Status(Enum):
    """The status of the block."""

    BOOT_FAIL = "BOOT_FAIL"
    CANCELLED = "CANCELLED"
    CANCELLING = "CANCELLING"
    COMPLETED = "COMPLETED"
    CONFIGURING = "CONFIGURING"
    COMPLETING = "COMPLETING"
    DEADLINE = "DEADLINE"
    FAILED = "FAILED"
    NODE_FAIL = "NODE_FAIL"
    OUT_OF_ME = "OUT_OF_ME"
    PENDING = "PENDING"
    PREEMPTED = "PREEMPTED"
    RUNNING = "RUNNING"
    RESV_DEL_HOLD = "RESV_DEL_HOLD"
    REQUEUE_FED = "REQUEUE_FED"
    REQUEUE_HOLD = "REQUEUE_HOLD"
    REQUEUED = "REQUEUED"
    RESIZING = "RESIZING"
    REVOKED = "REVOKED"
    SIGNALING = "SIGNALING"
    SPECIAL_EXIT = "SPECIAL_EXIT"
    STAGE_OUT = "STAGE_OUT"
    STOPPED = "STOPPED"
    SUSPENDED = "SUSPENDED"
    TIMEOUT = "TIMEOUT"
    UNKNOWN = "UNKNOWN"
    IDLE = "IDLE"
    @classmethod
    def _missing_(cls, value: str) -> Status: ...  # type: ignore[override]
    def __str__(self) -> str: ...
    @staticmethod
    def RUNNING_STATUSES() -> List[Status]:
        """States of a job that has not ended yet (PENDING included)."""
    @staticmethod
    def FAILED_STATUSES() -> List[Status]:
        """States of a job that ended in failure."""
    @staticmethod
    def FINISHED_STATUSES() -> List[Status]:
        """States of a job (or block) that finished normally."""

RemoteUnion: TypeAlias = Union[_RemotesAPI, PluginRemote]

class SlurmJob(KeltoPydanticModel):
    """Record of one Slurm job (or array task), its fields aliased to the keys scontrol prints."""

    SEPARATOR: ClassVar[str]
    job_id: str = Field(alias="JobId")
    state: Status = Field(alias="JobState")
    array_job_id: Optional[str] = Field(default=None, alias="ArrayJobId")
    array_task_id: Optional[str] = Field(default=None, alias="ArrayTaskId")
    job_name: Optional[str] = Field(default=None, alias="JobName")
    user_id: Optional[str] = Field(default=None, alias="UserId")
    group_id: Optional[str] = Field(default=None, alias="GroupId")
    exit_code: Optional[str] = Field(default=None, alias="ExitCode")
    nodes: Optional[str] = Field(default=None, alias="NodeList")
    submit_time: Optional[datetime] = Field(default=None, alias="SubmitTime")
    start_time: Optional[datetime] = Field(default=None, alias="StartTime")
    end_time: Optional[datetime] = Field(default=None, alias="EndTime")
    elapsed_time: Optional[str] = Field(default=None, alias="RunTime")
    work_dir: Optional[str] = Field(default=None, alias="WorkDir")
    command: Optional[str] = Field(default=None, alias="Command")
    stdout_path: Optional[str] = Field(default=None, alias="StdOut")
    stderr_path: Optional[str] = Field(default=None, alias="StdErr")
    stdout_content: Optional[str] = Field(default=None, alias="StdOutContent")
    stderr_content: Optional[str] = Field(default=None, alias="StdErrContent")
    script_content: Optional[str] = Field(default=None, alias="SubmissionScript")
    @classmethod
    def parse_datetime(cls, value: Any) -> Optional[datetime]: ...
    @classmethod
    def parse_status(cls, value: Any) -> Status: ...
    @property
    def completed(self) -> bool:
        """True when the job's state is not one of Status.RUNNING_STATUSES()."""
    @staticmethod
    def SCONTROL_COMMAND(jid: str) -> str: ...
    @staticmethod
    def _submitJob(
        remote: RemoteUnion,
        scripts: list[str],
        changeDir: bool = True,
        arguments: Optional[list[str]] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> list[SlurmJob]: ...
    @staticmethod
    def parseScontrolToSlurmJob(scontrol: str) -> SlurmJob: ...
    @staticmethod
    def expandArrayTaskIds(array_task_id: Optional[str]) -> List[int]: ...
    @staticmethod
    def getSacctStatus(remote: RemoteUnion, jobID: str) -> Status: ...
    @classmethod
    def fromJobID(cls, remote: RemoteUnion, jobID: str) -> SlurmJob:
        """A record for a known job id, from scontrol or, failing that, from accounting."""
    def updateLogs(self, remote: RemoteUnion) -> None:
        """Refreshes the record and the contents of its script, stdout and stderr files."""
    def cancel(self, remote: RemoteUnion) -> None: ...

class SlurmBlock(PluginBlock):
    """Works as a regular PluginBlock but has two actions: one run before the jobs are submitted and
    one run after they have completed."""

    jobs: list[SlurmJob]
    status: Status
    failOnSlurmError: bool
    _executeSecondAction: bool
    initalAction: Optional[Callable[..., Any]]
    finalAction: Optional[Callable[..., Any]]
    def __init__(
        self,
        name: str,
        description: str,
        initialAction: Optional[Callable[..., Any]],
        finalAction: Optional[Callable[..., Any]],
        variables: List[PluginVariable] = ...,
        inputs: List[PluginVariable] = ...,
        inputGroups: List[VariableGroup] = ...,
        outputs: List[PluginVariable] = ...,
        id: Optional[str] = None,
        failOnSlurmError: bool = True,
        externalURL: Optional[str] = None,
        category: Optional[str] = None,
        color: Optional[str] = None,
    ) -> None: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Dict[str, Any]: ...
    def parseStatus(self, skipCompleted: bool = True) -> Status:
        """Refreshes the block's jobs and returns the aggregated status."""
    @property
    def isWaitingForJob(self) -> bool:
        """True while any of the block's jobs is pending or running."""
    def cancelAllJobs(self) -> None: ...
    def _minimalEncode(self) -> Dict[str, Any]: ...
    def _parseInternalVariables(self, blockJSON: Dict[str, Any]) -> None: ...
    def _cleanRun(self, *args: Any, **kwargs: Any) -> None: ...

PlatformType: TypeAlias = List[Literal["universal", "linux", "macos_intel", "macos_arm"]]

class PluginMetaModel(BaseModel):
    """The metadata of a plugin"""

    id: str
    name: str
    description: str
    author: str
    version: str
    pluginFile: str
    minKeltoVersion: Optional[str] = None
    maxKeltoVersion: Optional[str] = None
    platforms: Optional[PlatformType] = ...
    externalURL: Optional[str] = None
    dependencies: Optional[List[str]] = ...
    pluginRequires: Optional[List[str]] = ...

class Plugin(metaclass=_Pybind11Type):
    """Base class for all plugins."""

    pluginMeta: PluginMetaModel
    logo: Optional[str]
    default: bool
    dev: bool
    id: str
    actions: Any
    views: List[Any]
    _blocks: List[PluginBlock]
    _pages: List[PluginPage]
    _configs: List[PluginConfig]
    _filename: str
    _path: str
    def __init__(self, id: Optional[str] = None, noMetaLoad: bool = False) -> None: ...
    def loadPluginMeta(self) -> None:
        """Reads plugin.meta (and logo.png) from the plugin folder."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __str__(self) -> str: ...
    def addBlock(self, block: PluginBlock) -> None:
        """Registers a block under the identifier plugin id + "." + block id."""
    def _addBlocks(self) -> None: ...
    def getBlock(self, id: str) -> PluginBlock: ...
    def getBlocks(self) -> List[PluginBlock]: ...
    @property
    def blocks(self) -> List[PluginBlock]: ...
    def addPage(self, page: PluginPage) -> None:
        """Registers an extension page under the identifier plugin id + "." + page id."""
    def _addPages(self) -> None: ...
    def getPage(self, id: str) -> PluginPage: ...
    def getPages(self) -> List[PluginPage]: ...
    @property
    def pages(self) -> List[PluginPage]: ...
    @property
    def _flows(self) -> list[Dict[str, Any]]: ...
    def addConfig(self, config: PluginConfig) -> None:
        """Registers a configuration block under plugin id + ".config." + block id."""
    def _getConfig(self, id: str) -> PluginConfig: ...
    def _getConfigs(self) -> List[PluginConfig]: ...
    @property
    def config(self) -> Dict[str, Any]:
        """Values of the variables of every configuration block, by variable identifier."""
    def _configToDict(self) -> List[Dict[str, Any]]: ...
    def _createConfig(self, configPath: str) -> None: ...
    def _saveConfig(self, configPath: str, valuesToSave: Dict[str, str]) -> None: ...
    def _updateConfigs(self, configPath: str) -> None: ...

class CustomVariableParser:
    """Parses a variable from JSON format to a PluginVariable instance."""

    ALLOWED_FIELDS: ClassVar[List[str]]
    @classmethod
    def parse(cls, variable: Dict[str, Any]) -> PluginVariable: ...

class CustomInputsParser(CustomVariableParser):
    @classmethod
    def parse(cls, variable: Dict[str, Any]) -> PluginVariable: ...

class CustomBlockParser:
    """Parses custom blocks from a JSON representation, verifies them and saves them to the plugin."""

    @classmethod
    def parse(cls, block: Dict[str, Any], customBlocksPath: str) -> PluginBlock: ...
    @classmethod
    def getFakePlugin(cls, block: Dict[str, Any], customBlocksPath: str) -> Plugin: ...
