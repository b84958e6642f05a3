"""Shared pieces of the test suite, imported as `tests.helpers.<module>`: the one remote stand-in
(`remote`), the local Slurm cluster and waits on it (`cluster`), small block and variable factories
(`blocks`) and the property tests' example budgets (`budgets`). Later tests extend these, never copy them."""
