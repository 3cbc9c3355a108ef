# Shared set-up of the Pester suite: a sandbox with stand-in programs on PATH,
# a temporary HOME and ProgramData, and mocks for what only Windows has.

$KsScript = Join-Path $PSScriptRoot '../../../src/install/installers/node-install.ps1'
$KsStandin = Join-Path $PSScriptRoot 'standin.sh'
$KsStandinNames = @('wsl.exe', 'docker', 'msiexec.exe', 'powercfg.exe', 'dism.exe', 'cmd.exe',
  'wscript.exe', 'tar.exe', 'curl.exe', 'chcp.com')
# Real tools the stand-ins themselves need; nothing else of the machine is on PATH.
$KsSystemTools = @('bash', 'env', 'cat', 'base64', 'tar', 'gzip', 'curl', 'rm', 'mkdir', 'printf', 'sleep', 'iconv')

function New-KsSandbox {
  $root = Join-Path ([IO.Path]::GetTempPath()) ('ks-pester-' + [guid]::NewGuid().ToString('N'))
  foreach ($d in @('bin', 'sys', 'fx/images', 'pd', 'home', 'startup', 'cwd')) {
    New-Item -ItemType Directory -Force -Path (Join-Path $root $d) | Out-Null
  }
  foreach ($n in $KsStandinNames) {
    New-Item -ItemType SymbolicLink -Path (Join-Path $root "bin/$n") -Target $KsStandin | Out-Null
  }
  foreach ($t in $KsSystemTools) {
    $src = (Get-Command $t -CommandType Application | Select-Object -First 1).Source
    New-Item -ItemType SymbolicLink -Path (Join-Path $root "sys/$t") -Target $src | Out-Null
  }
  $sb = @{
    Root = $root; Bin = (Join-Path $root 'bin'); Fx = (Join-Path $root 'fx'); Pd = (Join-Path $root 'pd')
    Home = (Join-Path $root 'home'); Calls = (Join-Path $root 'calls.log'); OldPath = $env:PATH
    OldHome = $env:HOME; OldLocation = (Get-Location).Path
  }
  New-Item -ItemType File -Path $sb.Calls | Out-Null
  $env:KS_CALLS = $sb.Calls
  $env:KS_FX = $sb.Fx
  $env:KS_PD = $sb.Pd
  $env:KS_HOME = $sb.Home
  $env:KS_STARTUP = Join-Path $root 'startup'
  $env:HOME = $sb.Home
  # Each run must set it itself.
  Remove-Item Env:WSL_UTF8 -ErrorAction SilentlyContinue
  $env:PATH = "$($sb.Bin)$([IO.Path]::PathSeparator)$(Join-Path $root 'sys')"
  # Drive-letter folders the script makes ("D:\KestruneData") land in here.
  Set-Location (Join-Path $root 'cwd')
  return $sb
}

function Remove-KsSandbox($Sb) {
  Set-Location $Sb.OldLocation
  $env:PATH = $Sb.OldPath
  $env:HOME = $Sb.OldHome
  Remove-Item -LiteralPath $Sb.Root -Recurse -Force -ErrorAction SilentlyContinue
}

function Set-KsFixture([string]$Name, [string]$Text = '') {
  $p = Join-Path $env:KS_FX $Name
  New-Item -ItemType Directory -Force -Path (Split-Path $p) | Out-Null
  [IO.File]::WriteAllText($p, $Text)
}

function Add-KsStandin([string]$Name) {
  New-Item -ItemType SymbolicLink -Path (Join-Path ($env:PATH -split [IO.Path]::PathSeparator)[0] $Name) -Target $KsStandin | Out-Null
}

function Remove-KsStandin([string]$Name) {
  Remove-Item -LiteralPath (Join-Path ($env:PATH -split [IO.Path]::PathSeparator)[0] $Name) -Force
}

# A healthy Windows 11 machine with a 24 GiB card, 64 GiB and a big C: drive.
function Set-KsWindowsMocks {
  Mock Set-KsConsoleUtf8 { }
  Mock Test-KsAdmin { $true }
  Mock Get-KsOsInfo { @{ Build = 22631; Caption = 'Microsoft Windows 11 专业版' } }
  Mock Get-KsMemoryGiB { 63.8 }
  Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 300.4 } }
  Mock Get-KsVideoControllers { }
  Mock Test-KsFirmwareVirt { $true }
  Mock Test-KsFeatureEnabled { $true }
  Mock Enable-KsFeature { }
  Mock Test-KsWslPackage { $true }
  Mock Get-KsSignature { @{ Status = 'NotSigned'; Subject = '' } }
  Mock Get-KsProgramData { $env:KS_PD }
  Mock Get-KsUserHome { $env:KS_HOME }
  Mock Get-KsComputerName { 'WIN-NODE7' }
  Mock Get-KsStartupFolder { $env:KS_STARTUP }
  Mock Get-KsDockerDesktopExe { 'C:\Program Files\Docker\Docker\Docker Desktop.exe' }
  Mock Set-KsLxssValue { }
  Mock Set-KsRunAtLogon { }
  Mock Get-KsRunAtLogon { '' }
  Mock Remove-KsRunAtLogon { }
  Mock Get-KsSystemFolder { 'C:\Windows\System32' }
  Mock Get-KsOwnerSid { 'S-1-5-32-544' }
  Mock Set-KsAdminOnlyAcl { param($Path) $global:KsAclSaw = [IO.File]::ReadAllText($Path) }
  Mock Get-KsProcessNames { }
  Mock Stop-KsProcessByName { }
  Mock Start-KsHidden { }
  Mock New-KsFolder { }
  Mock Wait-Ks { }
}

# The test credentials: secrets chosen so that a leak is easy to find.
$KsSecretKey = 'sk-SECRET-supply-4c1d'
$KsSecretToken = 'frp-SECRET-token-9e2b'

function New-KsCredsFile([string]$Dir, [hashtable]$Extra = @{}) {
  $v = [ordered]@{
    KESTRUNE_CENTER_HOST = 'center.example.test'; KESTRUNE_API = 'https://center.example.test'
    KESTRUNE_SUPPLY_KEY = $KsSecretKey; KESTRUNE_FRP_TOKEN = $KsSecretToken; KESTRUNE_IMAGE = 'kestrune-node:latest'
    KESTRUNE_QUANT = ''; KESTRUNE_CONTEXT = ''; KESTRUNE_NODE_NAME = 'desk-7'
  }
  foreach ($k in $Extra.Keys) { $v[$k] = $Extra[$k] }
  $p = Join-Path $Dir ('kestrune-creds-' + [guid]::NewGuid().ToString('N').Substring(0, 8) + '.env')
  $text = ($v.Keys | ForEach-Object { "$_=$($v[$_])" }) -join "`n"
  [IO.File]::WriteAllText($p, $text + "`n")
  return $p
}

# Runs the installer in this process; its lines exactly as a log receives them.
function Invoke-KsInstall([hashtable]$P = @{}) {
  $lines = New-Object System.Collections.Generic.List[string]
  $code = $null
  Invoke-KsMain $P 6>&1 | ForEach-Object {
    if ($_ -is [System.Management.Automation.InformationRecord]) { $lines.Add([string]$_.MessageData) }
    else { $code = $_ }
  }
  $text = ($lines -join "`n") + "`n"
  return [pscustomobject]@{ Code = $code; Text = $text; Lines = @($text.TrimEnd("`n") -split "`n") }
}

function Get-KsCalls { return @(Get-Content -LiteralPath $env:KS_CALLS) }
function Get-KsInnerScripts {
  $p = "$env:KS_CALLS.inner"
  if (Test-Path $p) { return [IO.File]::ReadAllText($p) }
  return ''
}
