# Runs the Pester suite of the Windows installer; exit status 0 when all pass.
param([string]$PesterModule)
$ErrorActionPreference = 'Stop'
Import-Module (Resolve-Path $PesterModule).Path -Force
$c = New-PesterConfiguration
$c.Run.Path = $PSScriptRoot
$c.Run.Exit = $true
$c.Output.Verbosity = 'Normal'
Invoke-Pester -Configuration $c
