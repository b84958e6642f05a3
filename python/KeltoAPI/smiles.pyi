"""SMILES actions queued for the flow that is running.

Type information for the compiled module; tests/stubs/test_stubs.py keeps this file in step with it.
"""

from typing import Any, Dict, List, Optional, Protocol

from KeltoAPI.utils import SingletonMeta

# The server's running-flow object. The module does not bind this name: it stands for what the SDK
# uses of the server's Flow class.
class _Flow(Protocol):
    savedID: Any
    pendingSmilesActions: List[Dict[str, Any]]

class SmilesAPI(metaclass=SingletonMeta):
    """API for interacting with the Smiles Manager inside Kelto"""

    _flow: Optional[_Flow]
    def addSmiles(self, smiles: str, group: Optional[str] = None) -> None:
        """Add a smiles string to the smiles manager"""
    def addCSV(self, csv: str, group: Optional[str] = None) -> None:
        """Adds a CSV file to the smiles manager"""
    def addSmilesWithData(self, smiles: list[Dict[str, Any]]) -> None:
        """Adds a list of full SMILES object to the smiles manager"""
    def reset(self) -> None:
        """Resets the visualizer"""
    def _emitAction(self, action: str, data: Dict[str, Any]) -> None:
        """Emits the given action with the given data to the Smiles Manager."""
