"""Kelto plugin SDK.

``KeltoAPI.plugins`` declares plugins, blocks, variables, remotes and Slurm jobs;
``KeltoAPI.smiles`` queues SMILES actions for the running flow.
"""
