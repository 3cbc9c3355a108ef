# Kestrune node installer for Windows, all-container mode (全容器模式).
#
# Turns this machine into a Kestrune node. Everything that serves the platform
# (the frpc tunnel client, the node proxy, the inference engine) runs inside one
# container, on a Docker engine of our own inside the WSL2 distribution
# KestruneEngine (or on Docker Desktop when that already answers). Rules kept in
# every step:
#   - No process or code of the platform stays on the host outside the container.
#   - The container publishes no host port, is not privileged and does not use
#     the host's network.
#   - Afterwards the host holds only Docker, the weight storage, the container
#     and one environment file.
#   - Secrets (supply key, tunnel token) are never printed and never put on a
#     command line: the container gets them only through its environment file,
#     whose access list is set before they are written into it.
#   - Credentials and environment files are read as KEY=value data for a fixed
#     list of keys, never evaluated.
#   - A downloaded installer or archive is used only when one check passes:
#     the digest and size set below; else, for the base system, the digest in
#     the checksum list its mirror publishes beside it (over HTTPS); else, for
#     the WSL runtime package, a valid signature of its maker.
#   - Scripts run inside the distribution are constant texts passed base64
#     encoded; the few values they need travel base64 encoded as well.
#
# Runs elevated. Exit statuses: 0 installed, environment only or uninstalled;
# 3 a reboot is needed; 4 no administrator rights; 1 any other failure.
#
# Usage: node-install.ps1 -CredsFile FILE [-NoIdleDetect]
#        node-install.ps1 -Uninstall
#
# Written for Windows PowerShell 5.1 and PowerShell 7.

param(
  [string]$CenterHost = '',
  [string]$Api = '',
  [string]$SupplyKey = '',
  [string]$FrpToken = '',
  [string]$Model = 'IQ2_XS',
  [string]$Image = 'kestrune-node:latest',
  [int]$LocalPort = 1930,
  [int]$Context = 131072,
  [int]$Slots = 4,
  [string]$Gpu = '',
  [string]$Name = '',
  [string]$CredsFile = '',
  [string]$DataDrive = '',
  [string]$ImageUrl = '',
  [switch]$Uninstall,
  [Alias('Cpu')][switch]$ForceCpu,
  [switch]$EnvOnly,
  [switch]$NoIdleDetect,
  [switch]$IdleDetect,
  [string]$ShmSize = ''
)

# ---------------------------------------------------------------------------
# Settings
# ---------------------------------------------------------------------------

$KsDefaultCenterHost = 'center.kestrune.com'
# Our own download host for offline materials (HTTPS only).
$KsDownloadBase = 'https://dl.kestrune.com'
$KsImagePath = '/node/kestrune-node.tar.gz'
$KsWslRuntimePath = '/node/kestrune-wsl-runtime.msi'
# The WSL runtime package we publish. A release that publishes it sets its
# digest and size here; while they are empty, the package is accepted only
# with a valid Authenticode signature whose signer is the runtime's maker.
$KsWslRuntimeVersion = '2.6.1.0'
$KsWslRuntimeSha256 = ''
$KsWslRuntimeSize = 0
$KsWslRuntimeSigner = 'Microsoft Corporation'
# Ubuntu 24.04.3 base system, tried in this order, one attempt each. A release
# may pin its digest and size here; while empty, each mirror's own checksum
# list (SHA256SUMS in the same folder) gives the digest.
$KsBaseMirrors = @(
  'https://mirrors.tuna.tsinghua.edu.cn/ubuntu-cdimage/ubuntu-base/releases/24.04.3/release/ubuntu-base-24.04.3-base-amd64.tar.gz',
  'https://mirrors.ustc.edu.cn/ubuntu-cdimage/ubuntu-base/releases/24.04.3/release/ubuntu-base-24.04.3-base-amd64.tar.gz',
  'https://cdimage.ubuntu.com/ubuntu-base/releases/24.04.3/release/ubuntu-base-24.04.3-base-amd64.tar.gz'
)
$KsBaseSha256 = ''
$KsBaseSize = 0
# Plain HTTP: the base system has no root certificates yet. apt still checks
# the archive's signatures with the keys the base system carries.
$KsAptMirror = 'http://mirrors.tuna.tsinghua.edu.cn/ubuntu'
$KsRegistryMirrors = @('https://docker.m.daocloud.io', 'https://mirror.ccs.tencentyun.com')
$KsNvidiaRepo = 'https://nvidia.github.io/libnvidia-container'
$KsWslReleasePage = 'https://github.com/microsoft/WSL/releases'
# Model names and tier identifiers are the platform's business: never show them.
$KsLogFilter = 'Qwen|IQ2_|IQ3_|Q2_0|Coder|GGUF|gguf|safetensors'

# Fixed names.
$KsContainer = 'kestrune-node'
$KsVolume = 'kestrune-merrow'
$KsDistro = 'KestruneEngine'
$KsDistroEnv = '/etc/kestrune/node.env'
$KsNeedReboot = '__KESTRUNE_NEED_REBOOT__=Windows 功能已打开，重启后才会生效'
$KsTiers = @(
  @{ Name = 'IQ3_S'; Vram = 12; Ram = 60; Disk = 90; Rank = 1 },
  @{ Name = 'IQ3_XXS'; Vram = 12; Ram = 53; Disk = 85; Rank = 2 },
  @{ Name = 'IQ2_XS'; Vram = 12; Ram = 45.5; Disk = 80; Rank = 3 },
  @{ Name = 'Q2_0'; Vram = 12; Ram = 44; Disk = 80; Rank = 4 },
  @{ Name = 'Coder'; Vram = 10; Ram = 29.6; Disk = 80; Rank = 6 },
  @{ Name = 'Coder7B'; Vram = 8; Ram = 15.5; Disk = 20; Rank = 5 }
)
# The environment file's security: owned by Administrators, full control for
# SYSTEM and Administrators only, protected from inherited entries.
$KsAdminOnlySddl = 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)'
# Owners whose files this elevated script may use: SYSTEM, Administrators.
$KsTrustedOwners = @('S-1-5-18', 'S-1-5-32-544')
$KsCredKeys = @('KESTRUNE_CENTER_HOST', 'KESTRUNE_API', 'KESTRUNE_CENTER', 'KESTRUNE_SUPPLY_KEY',
  'KESTRUNE_FRP_TOKEN', 'KESTRUNE_IMAGE', 'KESTRUNE_QUANT', 'KESTRUNE_CONTEXT',
  'KESTRUNE_NODE_NAME', 'KESTRUNE_NAME', 'KESTRUNE_LOCAL_PORT')

# ---------------------------------------------------------------------------
# What only Windows has: kept in these few functions.
# ---------------------------------------------------------------------------

function Set-KsConsoleUtf8 {
  $utf8 = New-Object System.Text.UTF8Encoding $false
  try { & chcp.com 65001 > $null } catch { }
  try { [Console]::OutputEncoding = $utf8 } catch { }
  $global:OutputEncoding = $utf8
}

function Test-KsAdmin {
  $id = [Security.Principal.WindowsIdentity]::GetCurrent()
  $p = New-Object Security.Principal.WindowsPrincipal $id
  return $p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Get-KsOsInfo {
  $os = Get-CimInstance Win32_OperatingSystem
  return @{ Build = [int]$os.BuildNumber; Caption = [string]$os.Caption }
}

function Get-KsMemoryGiB {
  $cs = Get-CimInstance Win32_ComputerSystem
  return [double]$cs.TotalPhysicalMemory / 1GB
}

function Get-KsFixedDrives {
  Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object {
    @{ Name = ([string]$_.DeviceID).ToUpper(); FreeGiB = [double]$_.FreeSpace / 1GB }
  }
}

function Get-KsVideoControllers {
  Get-CimInstance Win32_VideoController | ForEach-Object {
    @{ Name = [string]$_.Name; MemGiB = [double]$_.AdapterRAM / 1GB }
  }
}

function Test-KsFirmwareVirt {
  $cs = Get-CimInstance Win32_ComputerSystem
  if ($cs.HypervisorPresent) { return $true }
  $cpu = Get-CimInstance Win32_Processor | Select-Object -First 1
  return [bool]$cpu.VirtualizationFirmwareEnabled
}

function Test-KsFeatureEnabled([string]$Feature) {
  $f = Get-WindowsOptionalFeature -Online -FeatureName $Feature -ErrorAction SilentlyContinue
  return ($null -ne $f -and [string]$f.State -eq 'Enabled')
}

function Enable-KsFeature([string]$Feature) {
  $r = & dism.exe /online /enable-feature "/featurename:$Feature" /all /norestart 2>&1
  # 3010: done, a restart is needed.
  if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) {
    throw "打开 Windows 功能 $Feature 失败：$(($r | Out-String).Trim())"
  }
}

# The Authenticode signature of a file: its status and the signer's subject.
function Get-KsSignature([string]$Path) {
  $sig = Get-AuthenticodeSignature -LiteralPath $Path -ErrorAction Stop
  $subject = ''
  if ($sig.SignerCertificate) { $subject = $sig.SignerCertificate.Subject }
  return @{ Status = [string]$sig.Status; Subject = $subject }
}

function Test-KsWslPackage {
  return $null -ne (Get-AppxPackage -AllUsers -Name 'MicrosoftCorporationII.WindowsSubsystemForLinux' -ErrorAction SilentlyContinue)
}

function Get-KsProgramData { return $env:ProgramData }
function Get-KsUserHome { return $env:USERPROFILE }
function Get-KsComputerName { return $env:COMPUTERNAME }
function Get-KsStartupFolder { return [Environment]::GetFolderPath('Startup') }
function Get-KsSystemFolder { return [Environment]::GetFolderPath('System') }
function Get-KsDockerDesktopExe { return (Join-Path $env:ProgramFiles 'Docker\Docker\Docker Desktop.exe') }

# Sets a DWORD under Software\Microsoft\Windows\CurrentVersion\Lxss of the
# current user and, with -AllProfiles, of every loaded user profile.
function Set-KsLxssValue([string]$ValueName, [int]$Value, [switch]$AllProfiles) {
  $ErrorActionPreference = 'Stop'
  $sub = 'Software\Microsoft\Windows\CurrentVersion\Lxss'
  $roots = @("HKCU:\$sub")
  if ($AllProfiles) {
    if (-not (Get-PSDrive HKU -ErrorAction SilentlyContinue)) {
      New-PSDrive -Name HKU -PSProvider Registry -Root HKEY_USERS | Out-Null
    }
    Get-ChildItem HKU:\ | Where-Object { $_.PSChildName -match '^S-1-5-21-[\d-]+$' } |
      ForEach-Object { $roots += "HKU:\$($_.PSChildName)\$sub" }
  }
  foreach ($k in $roots) {
    if (-not (Test-Path $k)) { New-Item -Path $k -Force | Out-Null }
    New-ItemProperty -Path $k -Name $ValueName -PropertyType DWord -Value $Value -Force | Out-Null
  }
}

function Set-KsRunAtLogon([string]$EntryName, [string]$Command) {
  $ErrorActionPreference = 'Stop'
  $k = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
  New-ItemProperty -Path $k -Name $EntryName -PropertyType String -Value $Command -Force | Out-Null
}

# Resets a file's security to $KsAdminOnlySddl; any failure stops the caller.
function Set-KsAdminOnlyAcl([string]$Path) {
  $ErrorActionPreference = 'Stop'
  $acl = New-Object System.Security.AccessControl.FileSecurity
  $acl.SetSecurityDescriptorSddlForm($KsAdminOnlySddl)
  Set-Acl -LiteralPath $Path -AclObject $acl -ErrorAction Stop
}

# The owner of a file or folder as a SID; '' when it cannot be read.
function Get-KsOwnerSid([string]$Path) {
  try {
    $acl = Get-Acl -LiteralPath $Path -ErrorAction Stop
    return $acl.GetOwner([System.Security.Principal.SecurityIdentifier]).Value
  } catch {
    return ''
  }
}

function Get-KsRunAtLogon([string]$EntryName) {
  $k = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
  return [string](Get-ItemProperty -Path $k -Name $EntryName -ErrorAction SilentlyContinue).$EntryName
}

function Remove-KsRunAtLogon([string]$EntryName) {
  $k = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
  Remove-ItemProperty -Path $k -Name $EntryName -ErrorAction Stop
}

function Get-KsProcessNames { return @(Get-Process | ForEach-Object { $_.ProcessName }) }
function Stop-KsProcessByName([string]$ProcessName) {
  Get-Process -Name $ProcessName -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
}

# Folders on a drive's root ("D:\KestruneData"), made through the file system.
function New-KsFolder([string]$Path) { New-Item -ItemType Directory -Force -Path $Path | Out-Null }

function Start-KsHidden([string]$Program, [string]$Arguments) {
  Start-Process -FilePath $Program -ArgumentList $Arguments -WindowStyle Hidden
}

function Wait-Ks([double]$Seconds) { Start-Sleep -Milliseconds ([int]($Seconds * 1000)) }

# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

function Say([string]$Text, [string]$Colour = '') {
  if ($Colour) { Write-Host $Text -ForegroundColor $Colour } else { Write-Host $Text }
}
function Step([string]$Title) { Write-Host "`n==> $Title" -ForegroundColor Cyan }
function Warn([string]$Text) { Say $Text 'Yellow' }

# A failure the caller prints and ends with status 1.
function Fail([string]$Text) { throw (New-Object System.Exception $Text) }

# Ends the run with a given status (after its lines are printed).
function Stop-KsRun([int]$Code) {
  $e = New-Object System.Exception "exit $Code"
  $e.Data['KsExit'] = $Code
  throw $e
}

# ---------------------------------------------------------------------------
# External programs: errors never raised for their standard-error output; the
# status is tested by the caller. They run through System.Diagnostics.Process,
# which keeps the process handle: Windows PowerShell 5.1 reports no exit code
# for a Start-Process -PassThru object whose handle was never taken.
# ---------------------------------------------------------------------------

# The text of a program's output. wsl.exe prints UTF-16 (little endian) where
# it ignores WSL_UTF8, as older versions do; everything else prints UTF-8.
# UTF-16 shows as a byte order mark, as NUL bytes (never part of UTF-8 text)
# or as bytes that are not UTF-8 at all.
function ConvertFrom-KsNativeBytes([byte[]]$Bytes) {
  if ($null -eq $Bytes -or $Bytes.Length -eq 0) { return '' }
  $utf16 = ($Bytes.Length -ge 2 -and $Bytes[0] -eq 0xFF -and $Bytes[1] -eq 0xFE) -or
    ([Array]::IndexOf($Bytes, [byte]0) -ge 0)
  $text = $null
  if (-not $utf16) {
    $strict = New-Object System.Text.UTF8Encoding $false, $true
    try { $text = $strict.GetString($Bytes) } catch { $utf16 = ($Bytes.Length % 2 -eq 0) }
  }
  if ($null -eq $text) {
    if ($utf16) { $text = [Text.Encoding]::Unicode.GetString($Bytes) } else { $text = [Text.Encoding]::UTF8.GetString($Bytes) }
  }
  return $text.TrimStart([char]0xFEFF).Replace([string][char]0, '')
}

# Lines of a program's output, without the empty one after its last line end.
function ConvertTo-KsLines([string]$Text) {
  if ($Text -eq '') { return }
  $lines = @($Text -split "`r?`n")
  if ($lines.Count -gt 1 -and $lines[-1] -eq '') { $lines = $lines[0..($lines.Count - 2)] }
  return $lines
}

function New-KsResult([int]$Code, [string[]]$Out) {
  $o = @($Out)
  return [pscustomobject]@{ Code = $Code; Out = $o; Text = ($o -join "`n") }
}

# One argument for a Windows command line, quoted the way programs parse it
# back (CommandLineToArgvW): quotes escaped, backslashes before them doubled.
function ConvertTo-KsArg([string]$Value) {
  if ($Value -ne '' -and $Value -notmatch '[\s"]') { return $Value }
  $v = $Value -replace '(\\*)"', '$1$1\"'
  $v = $v -replace '(\\+)$', '$1$1'
  return '"' + $v + '"'
}

# Starts a program with both outputs collected in the background; $null when
# it cannot be found or started (the reason in $Why).
function Start-KsProcess([string]$Exe, [string]$ArgText, [ref]$Why) {
  $cmd = Get-Command $Exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
  if (-not $cmd) { $Why.Value = "找不到 $Exe"; return $null }
  $psi = New-Object System.Diagnostics.ProcessStartInfo
  $psi.FileName = $cmd.Source
  $psi.Arguments = $ArgText
  $psi.UseShellExecute = $false
  $psi.CreateNoWindow = $true
  $psi.RedirectStandardOutput = $true
  $psi.RedirectStandardError = $true
  $p = New-Object System.Diagnostics.Process
  $p.StartInfo = $psi
  try { $null = $p.Start() } catch { $Why.Value = "$Exe 起不来：$($_.Exception.Message)"; return $null }
  $out = New-Object IO.MemoryStream
  $err = New-Object IO.MemoryStream
  return @{
    Process = $p; Out = $out; Err = $err
    OutTask = $p.StandardOutput.BaseStream.CopyToAsync($out)
    ErrTask = $p.StandardError.BaseStream.CopyToAsync($err)
  }
}

# Waits for a started program (at most $Seconds when above 0; a run past it
# is ended and reported as 124); its standard output, then standard error.
function Complete-KsProcess([hashtable]$H, [int]$Seconds = 0) {
  $p = $H.Process
  try {
    $limit = -1
    if ($Seconds -gt 0) { $limit = $Seconds * 1000 }
    if ($p.WaitForExit($limit)) {
      $p.WaitForExit()
      $code = $p.ExitCode
    } else {
      try { $p.Kill() } catch { }
      $null = $p.WaitForExit(5000)
      $code = 124
    }
    # A child that outlives the program may keep the pipes open.
    $null = $H.OutTask.Wait(5000)
    $null = $H.ErrTask.Wait(5000)
    $lines = @(ConvertTo-KsLines (ConvertFrom-KsNativeBytes $H.Out.ToArray())) +
      @(ConvertTo-KsLines (ConvertFrom-KsNativeBytes $H.Err.ToArray()))
    return New-KsResult $code $lines
  } finally {
    $p.Dispose()
  }
}

function Invoke-KsNativeLine([string]$Exe, [string]$ArgText, [int]$Seconds = 0) {
  $why = ''
  $h = Start-KsProcess $Exe $ArgText ([ref]$why)
  if ($null -eq $h) { return New-KsResult 127 @($why) }
  return Complete-KsProcess $h $Seconds
}

function Invoke-KsNative([string]$Exe, [string[]]$ArgList, [int]$Seconds = 0) {
  $argText = (@($ArgList) | ForEach-Object { ConvertTo-KsArg $_ }) -join ' '
  return Invoke-KsNativeLine $Exe $argText $Seconds
}

# Runs a program with a time limit; a run past it is ended and reported as 124.
function Invoke-KsNativeTimed([string]$Exe, [string[]]$ArgList, [int]$Seconds) {
  return Invoke-KsNative $Exe $ArgList $Seconds
}

# wsl.exe itself (lists, status, import, updates): its output through the one
# decoder above, whichever encoding this version of wsl.exe prints.
function Invoke-KsWsl([string[]]$ArgList, [int]$Seconds = 0) {
  return Invoke-KsNative 'wsl.exe' $ArgList $Seconds
}

function Test-KsCommand([string]$Exe) { return $null -ne (Get-Command $Exe -ErrorAction SilentlyContinue) }

# Text for bash inside the distribution: line ends normalised to LF, values
# given as base64 so that no value ever becomes shell text.
function New-KsInnerCommand([string]$Script, [hashtable]$Vars = @{}) {
  $enc = [Text.Encoding]::UTF8
  $prelude = "set -u`n"
  foreach ($k in ($Vars.Keys | Sort-Object)) {
    if ($k -notmatch '^[A-Z_][A-Z0-9_]*$') { Fail "内部变量名不合法：$k" }
    $b = [Convert]::ToBase64String($enc.GetBytes([string]$Vars[$k]))
    $prelude += "$k=`$(printf %s '$b' | base64 -d)`n"
  }
  $text = ($prelude + $Script) -replace "`r`n", "`n" -replace "`r", "`n"
  return 'echo ' + [Convert]::ToBase64String($enc.GetBytes($text)) + ' | base64 -d | bash'
}

function Invoke-KsDistro([string]$Script, [hashtable]$Vars = @{}) {
  $cmd = New-KsInnerCommand $Script $Vars
  return Invoke-KsWsl @('-d', $KsDistro, '-u', 'root', '-e', 'bash', '-c', $cmd)
}

# docker on the engine in use: Docker Desktop's client with our own clean
# configuration folder, or the engine inside the distribution.
function Invoke-KsDocker([string[]]$ArgList) {
  if ($Ks.Engine -eq 'desktop') {
    $old = $env:DOCKER_CONFIG
    $env:DOCKER_CONFIG = $Ks.DockerConfig
    try { return Invoke-KsNative 'docker' $ArgList } finally { $env:DOCKER_CONFIG = $old }
  }
  return Invoke-KsWsl (@('-d', $KsDistro, '-u', 'root', '-e', 'docker') + $ArgList)
}

# C:\a\b -> /mnt/c/a/b (paths inside the distribution).
function ConvertTo-KsWslPath([string]$Path) {
  if ($Path -match '^([A-Za-z]):[\\/](.*)$') {
    return '/mnt/' + $Matches[1].ToLower() + '/' + ($Matches[2] -replace '\\', '/')
  }
  return $Path
}

function Get-KsFileSize([string]$Path) {
  if (Test-Path -LiteralPath $Path -PathType Leaf) { return (Get-Item -LiteralPath $Path).Length }
  return -1
}

function Get-KsSha256([string]$Path) {
  return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLower()
}

# True when the path and every folder above it inside ProgramData belong to
# SYSTEM or Administrators. Ordinary users may create folders and files in
# ProgramData; this script runs elevated and must not use what they put there.
function Test-KsAdminOwned([string]$Path) {
  $root = ([string](Get-KsProgramData)).TrimEnd('\', '/')
  $p = $Path
  while ($p -and $p.TrimEnd('\', '/') -ne $root) {
    if ($KsTrustedOwners -notcontains (Get-KsOwnerSid $p)) { return $false }
    $parent = Split-Path -Parent $p
    if ($parent -eq $p) { break }
    $p = $parent
  }
  return $true
}

# An offline material is used only when it exists, is large enough and is
# owned as above; otherwise it is ignored with a line saying why.
function Test-KsOfflineUsable([string]$Path, [long]$MinSize) {
  if ((Get-KsFileSize $Path) -lt $MinSize) { return $false }
  if (Test-KsAdminOwned $Path) { return $true }
  Warn "  离线文件 $Path 不归管理员或 SYSTEM 所有（普通用户能改它），不用它"
  return $false
}

# The offline package archive as seen inside the distribution; '' when unusable.
function Get-KsOfflineDebs {
  $p = Join-Path $Ks.Offline 'apt-debs.tar.gz'
  if (Test-KsOfflineUsable $p 1) { return (ConvertTo-KsWslPath $p) }
  return ''
}

function Write-KsUtf8NoBom([string]$Path, [string]$Text) {
  [IO.File]::WriteAllText($Path, $Text, (New-Object System.Text.UTF8Encoding $false))
}

# ---------------------------------------------------------------------------
# Key files: KEY=value lines for a fixed list of keys, taken literally.
# ---------------------------------------------------------------------------

function Read-KsKeyFile([string]$Path, [string[]]$Keys) {
  $map = @{}
  $raw = [IO.File]::ReadAllText($Path, [Text.Encoding]::UTF8)
  foreach ($line in ($raw -split "`n")) {
    $l = $line.TrimEnd("`r")
    # Keys are upper case and start the line; only blanks around "=" are allowed.
    if ($l -cnotmatch '^([A-Z_]+)\s*=\s*(.*)$') { continue }
    $k = $Matches[1]
    $v = $Matches[2].TrimEnd()
    if ($Keys -notcontains $k) { continue }
    if ($v -match "[`r`n]") { Fail "$Path 里 $k 的值含换行，拒绝使用" }
    $map[$k] = $v
  }
  return $map
}

# Applies credentials or an earlier environment file to the options.
function Use-KsKeyValues([hashtable]$O, [hashtable]$M) {
  if ($M['KESTRUNE_CENTER_HOST']) { $O.CenterHost = $M['KESTRUNE_CENTER_HOST'] }
  foreach ($k in @('KESTRUNE_API', 'KESTRUNE_CENTER')) { if ($M[$k]) { $O.Api = $M[$k] } }
  if ($M['KESTRUNE_SUPPLY_KEY']) { $O.SupplyKey = $M['KESTRUNE_SUPPLY_KEY'] }
  if ($M['KESTRUNE_FRP_TOKEN']) { $O.FrpToken = $M['KESTRUNE_FRP_TOKEN'] }
  if ($M['KESTRUNE_IMAGE']) { $O.Image = $M['KESTRUNE_IMAGE'] }
  if ($M['KESTRUNE_QUANT'] -and -not $O.ModelGiven) { $O.Model = $M['KESTRUNE_QUANT'] }
  if ($M['KESTRUNE_CONTEXT'] -match '^\d+$' -and -not $O.ContextGiven) { $O.Context = [int]$M['KESTRUNE_CONTEXT'] }
  foreach ($k in @('KESTRUNE_NODE_NAME', 'KESTRUNE_NAME')) { if ($M[$k]) { $O.Name = $M[$k] } }
  if ($M['KESTRUNE_LOCAL_PORT'] -match '^\d+$') { $O.LocalPort = [int]$M['KESTRUNE_LOCAL_PORT'] }
}

# An earlier environment file counts only when owned by SYSTEM or
# Administrators: one an ordinary user put there is neither read nor kept.
function Test-KsEnvFileUsable {
  if (-not (Test-Path -LiteralPath $Ks.EnvFile -PathType Leaf)) { return $false }
  if (Test-KsAdminOwned $Ks.EnvFile) { return $true }
  Warn "  $($Ks.EnvFile) 不归管理员或 SYSTEM 所有，不用它（会重新生成）"
  return $false
}

function Read-KsCredentials([hashtable]$O) {
  $envFile = $Ks.EnvFile
  $envUsable = Test-KsEnvFileUsable
  if ($O.CredsFile -and -not (Test-Path -LiteralPath $O.CredsFile -PathType Leaf)) {
    Warn "  ⚠️ 凭据文件不存在：$($O.CredsFile)"
    if (-not $envUsable) {
      Fail "凭据文件不存在：$($O.CredsFile)，本机也没有上次安装的配置。请回客户端重新生成装机码。"
    }
    Warn "  改用本机上次安装的配置 $envFile 继续（要装另一台节点，请回客户端生成新的装机码）"
    $O.CredsFile = ''
  }
  if ($O.CredsFile) {
    Step '0/5 读入凭据'
    try {
      $m = Read-KsKeyFile $O.CredsFile $KsCredKeys
    } finally {
      Remove-Item -LiteralPath $O.CredsFile -Force -ErrorAction SilentlyContinue
    }
    Use-KsKeyValues $O $m
    Say '  凭据已读入并删除（不回显）'
  }
  if ((-not $O.SupplyKey -or -not $O.FrpToken) -and $envUsable) {
    Step "发现已有配置 $envFile —— 复用它续跑（免装机码）"
    Use-KsKeyValues $O (Read-KsKeyFile $envFile $KsCredKeys)
  }
  if (-not $O.CenterHost) { $O.CenterHost = $KsDefaultCenterHost }
  if (-not $O.Api) { $O.Api = 'https://' + $O.CenterHost }
  if (-not $O.SupplyKey -or -not $O.FrpToken) {
    Fail '缺少供给密钥或隧道令牌：请在 Kestrune 客户端点「开始安装」（会自动带上装机凭据），或手动加 -SupplyKey 和 -FrpToken 两个参数。'
  }
  if (-not $O.Name) { $O.Name = Get-KsComputerName }
  foreach ($v in @($O.CenterHost, $O.Api, $O.SupplyKey, $O.FrpToken, $O.Name, $O.Model, $O.Image)) {
    if ([string]$v -match "[`r`n]") { Fail '配置值里不能有换行' }
  }
  if ($O.Image -notmatch '^[a-z0-9][a-z0-9._/:@-]*$') { Fail "镜像名不合法：$($O.Image)" }
  if ($O.CenterHost -notmatch '^[A-Za-z0-9.-]+(:\d+)?$') { Fail "中心地址不合法：$($O.CenterHost)" }
}

# ---------------------------------------------------------------------------
# Rights, data drive, uninstall
# ---------------------------------------------------------------------------

function Assert-KsAdmin {
  if (Test-KsAdmin) { return }
  Say '' 
  Say '  ✖ 安装需要管理员权限，但这次没有拿到。' 'Red'
  Say '    常见原因：弹出的提权确认被点了「否」，或被组策略/安全软件拦下了。' 'Red'
  Say '    怎么办：右键 Kestrune 客户端 →「以管理员身份运行」，再点一次安装。' 'Red'
  Say '    这次什么都没有改动。' 'Red'
  Say '__KESTRUNE_NEED_ADMIN__=1'
  Stop-KsRun 4
}

function Select-KsDataDrive([hashtable]$O) {
  $drives = @(Get-KsFixedDrives)
  if ($O.DataDrive) {
    $d = $O.DataDrive.Trim().TrimEnd('\', ':').ToUpper()
    if ($d -notmatch '^[A-Z]$') { Fail "数据盘写法不对：$($O.DataDrive)（例：D 或 D:）" }
    $d = "${d}:"
  } else {
    $c = $drives | Where-Object { $_.Name -eq 'C:' } | Select-Object -First 1
    $best = $drives | Sort-Object { $_.FreeGiB } -Descending | Select-Object -First 1
    if ($c -and $c.FreeGiB -ge 120) { $d = 'C:' }
    elseif ($best -and $best.Name -ne 'C:') { $d = $best.Name }
    else { $d = 'C:' }
  }
  $Ks.DataDrive = $d
  if ($d -ne 'C:') {
    $free = $drives | Where-Object { $_.Name -eq $d } | Select-Object -First 1
    $gb = 0
    if ($free) { $gb = [math]::Floor($free.FreeGiB) }
    Say "  数据盘：$d（剩 ${gb}GB；权重/引擎装这里，不占 C 盘）"
  }
}

function Test-KsDistroExists {
  $r = Invoke-KsWsl @('-l', '-q')
  if ($r.Code -ne 0) { return $false }
  return (@($r.Out | ForEach-Object { $_.Trim() }) -contains $KsDistro)
}

function Invoke-KsUninstall {
  Step '卸载本机节点'
  if (Test-KsCommand 'docker') {
    $Ks.Engine = 'desktop'
    $null = Invoke-KsDocker @('rm', '-f', $KsContainer)
  }
  if ((Test-KsCommand 'wsl.exe') -and (Test-KsDistroExists)) {
    $Ks.Engine = 'wsl'
    $null = Invoke-KsDocker @('rm', '-f', $KsContainer)
    $null = Invoke-KsDistro "rm -f $KsDistroEnv"
  }
  Remove-Item -LiteralPath $Ks.EnvFile -Force -ErrorAction SilentlyContinue
  # The keep-alives would otherwise start an engine for a node that is gone.
  foreach ($n in @('kestrune-wsl-keepalive.vbs', 'kestrune-desktop-keepalive.vbs')) {
    Remove-Item -LiteralPath (Join-Path (Get-KsStartupFolder) $n) -Force -ErrorAction SilentlyContinue
  }
  foreach ($n in @('kestrune-wsl-keepalive.vbs', 'desktop-keepalive.ps1')) {
    Remove-Item -LiteralPath (Join-Path $Ks.Work $n) -Force -ErrorAction SilentlyContinue
  }
  # Docker Desktop's logon entry goes only while it is still the one we set.
  if ((Get-KsRunAtLogon 'Docker Desktop') -eq (Get-KsDesktopLogonCommand)) {
    try { Remove-KsRunAtLogon 'Docker Desktop' } catch { Warn "  没能删掉 Docker Desktop 的开机启动项：$($_.Exception.Message)" }
  }
  Say "已卸载（权重卷 $KsVolume 保留；彻底清：docker volume rm $KsVolume）" 'Green'
}

# ---------------------------------------------------------------------------
# Checks and the model tier
# ---------------------------------------------------------------------------

function Get-KsFacts {
  $os = Get-KsOsInfo
  $drives = @(Get-KsFixedDrives)
  $gpuName = ''
  $gpuMem = 0.0
  if (Test-KsCommand 'nvidia-smi') {
    $r = Invoke-KsNative 'nvidia-smi' @('--query-gpu=name,memory.total', '--format=csv,noheader,nounits')
    if ($r.Code -eq 0 -and $r.Out.Count -gt 0 -and $r.Out[0] -match '^(.+?),\s*(\d+)') {
      $gpuName = $Matches[1].Trim()
      $gpuMem = [double]$Matches[2] / 1024
    }
  }
  if (-not $gpuName) {
    $vc = @(Get-KsVideoControllers) | Where-Object { $_.Name -match 'NVIDIA' } | Select-Object -First 1
    if ($vc) { $gpuName = $vc.Name; $gpuMem = $vc.MemGiB }
  }
  $virt = ''
  if (Test-KsCommand 'wsl.exe') {
    $virt = (Invoke-KsWsl @('--status')).Text
  }
  $best = $drives | Sort-Object { $_.FreeGiB } -Descending | Select-Object -First 1
  $c = $drives | Where-Object { $_.Name -eq 'C:' } | Select-Object -First 1
  $distroDrive = 'C:'
  if ($best -and $best.FreeGiB -gt 60) { $distroDrive = $best.Name }
  return @{
    Build = $os.Build; Caption = $os.Caption; MemGiB = [double](Get-KsMemoryGiB)
    GpuName = $gpuName; GpuGiB = $gpuMem; HasWsl = (Test-KsCommand 'wsl.exe'); WslTrial = $virt
    FirmwareVirt = (Test-KsFirmwareVirt)
    CFreeGiB = $(if ($c) { $c.FreeGiB } else { 0 })
    MaxFreeGiB = $(if ($best) { $best.FreeGiB } else { 0 })
    DistroDrive = $distroDrive
    DistroFreeGiB = $(if ($best -and $distroDrive -ne 'C:') { $best.FreeGiB } else { 0 })
  }
}

# The fitting tier: among those whose three minimums the machine meets, the
# smallest rank. None: $null.
function Select-KsTier([double]$GpuGiB, [double]$MemGiB, [double]$DiskGiB) {
  $fit = $KsTiers | Where-Object { $GpuGiB -ge $_.Vram -and $MemGiB -ge $_.Ram -and $DiskGiB -ge $_.Disk } |
    Sort-Object { $_.Rank } | Select-Object -First 1
  if ($fit) { return $fit.Name }
  return $null
}

function New-KsRow([string]$Item, [string]$State, [string]$Detail, [string]$Advice = '') {
  return @{ Item = $Item; State = $State; Detail = $Detail; Advice = $Advice }
}

function Get-KsCheckRows([hashtable]$O, [hashtable]$F) {
  $rows = @()
  if ($F.Build -ge 19041) {
    $rows += New-KsRow '操作系统' ok "$($F.Caption)（build $($F.Build)）"
  } else {
    $rows += New-KsRow '操作系统' fail "$($F.Caption)（build $($F.Build)）太旧" '升级到 Windows 10 2004（build 19041）或更新的版本'
  }
  if ($F.HasWsl) {
    if ((Test-KsVmpMessage $F.WslTrial) -and $F.FirmwareVirt) {
      $rows += New-KsRow '硬件虚拟化' warn '虚拟机平台功能还没打开：安装时会打开它，重启一次后生效'
    } elseif ($F.WslTrial -match $KsVirtMissing) {
      $rows += New-KsRow '硬件虚拟化' fail '虚拟化不可用（云主机未开嵌套虚拟化，或 BIOS 没开）' '进 BIOS 打开 VT-x/AMD-V；云主机请开嵌套虚拟化'
    } else {
      $rows += New-KsRow '硬件虚拟化' ok '看起来已启用'
    }
  } elseif ($F.FirmwareVirt) {
    $rows += New-KsRow '硬件虚拟化' ok '已启用'
  } else {
    $rows += New-KsRow '硬件虚拟化' fail '虚拟化不可用（云主机未开嵌套虚拟化，或 BIOS 没开）' '进 BIOS 打开 VT-x/AMD-V；云主机请开嵌套虚拟化'
  }
  $mem = [math]::Round($F.MemGiB, 1)
  if ($F.MemGiB -ge 44) { $rows += New-KsRow '内存' ok "${mem}GB" }
  elseif ($F.MemGiB -ge 16) { $rows += New-KsRow '内存' warn "${mem}GB（装环境够，跑模型不够）" }
  else { $rows += New-KsRow '内存' warn "${mem}GB（偏小）" }
  $g = [math]::Round($F.GpuGiB, 1)
  if (-not $F.GpuName) { $rows += New-KsRow '显卡' warn '没有检测到 NVIDIA 显卡' }
  elseif ($F.GpuGiB -ge 12) { $rows += New-KsRow '显卡' ok "$($F.GpuName)（${g}GB 显存）" }
  elseif ($F.GpuGiB -ge 10) { $rows += New-KsRow '显卡' warn "$($F.GpuName)（${g}GB 显存，只能跑最低档）" }
  else { $rows += New-KsRow '显卡' warn "$($F.GpuName)（${g}GB 显存，不够跑模型）" }
  $needC = 12
  if ($F.DistroDrive -ne 'C:') {
    $rows += New-KsRow '引擎落地盘' ok "$($F.DistroDrive) 剩 $([math]::Floor($F.DistroFreeGiB))GB"
    $needC = 4
  }
  $cf = [math]::Floor($F.CFreeGiB)
  if ($F.CFreeGiB -ge $needC) {
    $rows += New-KsRow 'C 盘空间' ok "剩 ${cf}GB（需要 ${needC}GB）"
  } else {
    $short = [math]::Ceiling($needC - $F.CFreeGiB)
    $rows += New-KsRow 'C 盘空间' fail "剩 ${cf}GB，不够 ${needC}GB" "再腾出约 ${short}GB：关掉休眠（powercfg /h off）、清理临时文件夹"
  }
  if ($O.EnvOnly) {
    $rows += New-KsRow '运行档位' skip '只装环境（-EnvOnly）'
  } else {
    $tier = Select-KsTier $F.GpuGiB $F.MemGiB $F.MaxFreeGiB
    if ($tier) {
      if (-not $O.ModelGiven) { $O.Model = $tier }
      $rows += New-KsRow '运行档位' ok '有匹配的档位，装完即上线跑模型'
      $Ks.TierFits = $true
    } else {
      $rows += New-KsRow '运行档位' warn '没有匹配的档位' '先只装环境，机器会显示在线等活'
    }
  }
  return $rows
}

function Format-KsCheckTable($Rows) {
  $marks = @{ ok = '[OK]  '; warn = '[注意]'; fail = '[失败]'; skip = '      ' }
  $colours = @{ ok = 'Green'; warn = 'Yellow'; fail = 'Red'; skip = 'DarkGray' }
  $rule = '  ' + ('-' * 56)
  Say '  装机前检查'
  Say $rule
  foreach ($r in $Rows) {
    Say ("  {0} {1}{2}" -f $marks[$r.State], $r.Item.PadRight(12), $r.Detail) $colours[$r.State]
    if ($r.Advice) { Say "         → $($r.Advice)" $colours[$r.State] }
  }
  Say $rule
}

function Invoke-KsChecks([hashtable]$O) {
  Step '1/5 环境检查'
  $f = Get-KsFacts
  $Ks.Facts = $f
  $Ks.TierFits = $false
  $rows = Get-KsCheckRows $O $f
  Format-KsCheckTable $rows
  $failed = @($rows | Where-Object { $_.State -eq 'fail' })
  if ($failed.Count -gt 0) {
    $lines = @('这台机器现在装不了，检查没通过：')
    foreach ($r in $failed) {
      $lines += "  · $($r.Item)：$($r.Detail)"
      if ($r.Advice) { $lines += "    → $($r.Advice)" }
    }
    $lines += '处理完之后，回到 Kestrune 客户端再点「开始安装」，什么都不用另外装。'
    Fail ($lines -join "`n")
  }
  $Ks.RunModel = $Ks.TierFits -and -not $O.EnvOnly
  $Ks.DistroDir = "$($f.DistroDrive)\$KsDistro"
}

# ---------------------------------------------------------------------------
# Container engine
# ---------------------------------------------------------------------------

function Test-KsDesktopEngine {
  if (-not ((Get-KsProcessNames) -contains 'com.docker.backend')) { return $false }
  if (-not (Test-KsCommand 'docker')) { return $false }
  $r = Invoke-KsNativeTimed 'docker' @('info', '--format', '{{.ServerVersion}}') 6
  return ($r.Code -eq 0 -and $r.Text.Trim() -ne '')
}

$KsRuntimeMissing = 'not installed|没有安装|未安装|is not installed|Windows Subsystem for Linux has not been enabled|适用于 Linux 的 Windows 子系统没有'
$KsKernelMissing = '找不到指定的文件|cannot find the file'
$KsVirtMissing = 'Hyper-V|HCS_E_HYPERV|0x80370102|virtualization|虚拟化'
$KsVmpMissing = 'Virtual Machine Platform|虚拟机平台'
$KsVirtReason = 'WSL2 起不来：这台机器没有可用的硬件虚拟化（BIOS 没开，或云主机没开嵌套虚拟化）。'

# The digest a source publishes for a file: the line for the file's name in
# the checksum list "SHA256SUMS" of the same folder on the same host, fetched
# over HTTPS only. '' when there is no such list or line.
function Get-KsPublishedSha256([string]$Url) {
  if ($Url -notmatch '^(https://[^\s"/?#]+/(?:[^\s"?#]*/)?)([^/\s"?#]+)$') { return '' }
  $listUrl = $Matches[1] + 'SHA256SUMS'
  $name = $Matches[2]
  $r = Invoke-KsNative 'curl.exe' @('-fsSL', '--proto', '=https', '--connect-timeout', '15', '--max-time', '40', $listUrl)
  if ($r.Code -ne 0) { return '' }
  foreach ($l in $r.Out) {
    if ($l -match '^([0-9a-fA-F]{64}) [ *]?(\S+)\s*$' -and $Matches[2] -ceq $name) { return $Matches[1].ToLower() }
  }
  return ''
}

# A valid Authenticode signature whose certificate names $Signer as its
# common name or organisation.
function Test-KsSignedBy([string]$Path, [string]$Signer) {
  try { $sig = Get-KsSignature $Path } catch { return $false }
  if ($sig.Status -ne 'Valid') { return $false }
  $names = @([regex]::Matches([string]$sig.Subject, '(?:^|,)\s*(?:CN|O)=("[^"]*"|[^,]*)') |
      ForEach-Object { $_.Groups[1].Value.Trim().Trim('"') })
  return @($names | Where-Object { $_ -ceq $Signer }).Count -gt 0
}

# Downloads from the first source that gives a file passing one check: the
# built-in digest (and size); with -PublishedList the source's checksum list;
# with -Signer a valid signature of that maker. Anything else is deleted.
function Get-KsVerifiedDownload {
  param([string[]]$Urls, [string]$Dest, [string]$Sha256 = '', [long]$Size = 0, [long]$MinSize = 10485760,
    [switch]$PublishedList, [string]$Signer = '')
  if (-not $Sha256 -and -not $PublishedList -and -not $Signer) {
    Warn '  这个版本的脚本没有带下载包的校验值，不从网上下载它'
    return $false
  }
  foreach ($u in $Urls) {
    $want = ''
    $expect = 0
    if ($Sha256) {
      $want = $Sha256.ToLower()
      $expect = $Size
    } elseif ($PublishedList) {
      $want = Get-KsPublishedSha256 $u
      if (-not $want) { Warn "  这个源没有可用的校验值列表（SHA256SUMS），不从它下载：$u"; continue }
    }
    if (-not (Invoke-KsDownload -Url $u -Dest $Dest -MinSize $MinSize -Attempts 1 -Expect $expect)) { continue }
    $ok = $false
    if ($want) { $ok = ($expect -le 0 -or (Get-KsFileSize $Dest) -eq $expect) -and (Get-KsSha256 $Dest) -eq $want }
    if (-not $ok -and $Signer) { $ok = Test-KsSignedBy $Dest $Signer }
    if ($ok) { return $true }
    Warn "  下载的文件校验不符（SHA-256/大小/签名），已删掉：$u"
    Remove-Item -LiteralPath $Dest -Force -ErrorAction SilentlyContinue
  }
  return $false
}

function Install-KsWslRuntime {
  Say '  WSL 运行时没装，正在安装…'
  $offline = Get-ChildItem -LiteralPath $Ks.Offline -Filter 'wsl.*.x64.msi' -ErrorAction SilentlyContinue |
    Where-Object { $_.Length -gt 50MB -and (Test-KsOfflineUsable $_.FullName 1) } | Select-Object -First 1
  $msi = $null
  if ($offline) { $msi = $offline.FullName }
  else {
    $dest = Join-Path $Ks.Work "wsl.$KsWslRuntimeVersion.x64.msi"
    $urls = @("$KsDownloadBase$KsWslRuntimePath", "https://$($Ks.O.CenterHost)$KsWslRuntimePath")
    if (Get-KsVerifiedDownload -Urls $urls -Dest $dest -Sha256 $KsWslRuntimeSha256 -Size $KsWslRuntimeSize -MinSize 50MB -Signer $KsWslRuntimeSigner) {
      $msi = $dest
    }
  }
  if ($msi) {
    $r = Invoke-KsNativeTimed 'msiexec.exe' @('/i', $msi, '/qn', '/norestart') 600
    if ($r.Code -eq 0 -or $r.Code -eq 3010) { return $true }
    Warn "  WSL 运行时安装包没装上（退出码 $($r.Code)）"
  }
  $a = Invoke-KsWsl @('--install', '--no-distribution') 300
  $b = Invoke-KsWsl @('--update') 300
  return ($a.Code -eq 0 -or $b.Code -eq 0)
}

function Repair-KsWslKernel {
  Say '  WSL2 内核缺失，正在补装…'
  $k = Join-Path $Ks.Offline 'wsl_update_x64.msi'
  if (Test-KsOfflineUsable $k (5MB + 1)) {
    $r = Invoke-KsNativeTimed 'msiexec.exe' @('/i', $k, '/qn', '/norestart') 300
    if ($r.Code -eq 0 -or $r.Code -eq 3010) { return }
  }
  $null = Invoke-KsWsl @('--update', '--web-download') 90
}

# Why WSL2 cannot be used yet: @{ Reason; Kind; NeedFeatures; RuntimeInstalled }.
function Test-KsWsl2 {
  $res = @{ Reason = ''; Kind = ''; NeedFeatures = $false; RuntimeInstalled = $false }
  $build = $Ks.Facts.Build
  if ($build -lt 19041) {
    $res.Reason = "Windows 版本太旧（build $build），WSL2 需要 build 19041 及以上"
    $res.Kind = 'os'
    return $res
  }
  foreach ($feat in @('VirtualMachinePlatform', 'Microsoft-Windows-Subsystem-Linux')) {
    if (-not (Test-KsFeatureEnabled $feat)) { $res.NeedFeatures = $true }
  }
  if ($res.NeedFeatures) {
    $res.Reason = 'WSL2 需要的两个 Windows 功能（VirtualMachinePlatform、Microsoft-Windows-Subsystem-Linux）还没打开'
    $res.Kind = 'features'
    return $res
  }
  if (-not (Test-KsCommand 'wsl.exe')) {
    $res.Reason = '找不到 wsl.exe'
    $res.Kind = 'runtime'
    return $res
  }
  $t = Invoke-KsWsl @('--status')
  $missing = $t.Text -match $KsRuntimeMissing
  if (-not $missing -and $t.Code -ne 0 -and $build -ge 22000 -and -not (Test-KsWslPackage)) { $missing = $true }
  if ($missing) {
    if (Install-KsWslRuntime) {
      $res.RuntimeInstalled = $true
      return $res
    }
    $res.Reason = 'WSL 运行时没装上'
    $res.Kind = 'runtime'
    return $res
  }
  if ($t.Text -match $KsKernelMissing) {
    Repair-KsWslKernel
    $t = Invoke-KsWsl @('--status')
  }
  if ((Test-KsVmpMessage $t.Text) -and $Ks.Facts.FirmwareVirt) {
    $res.Reason = 'WSL 报告虚拟机平台（VirtualMachinePlatform）功能没有打开'
    $res.Kind = 'features'
    $res.NeedFeatures = $true
  } elseif ($t.Text -match $KsVirtMissing) {
    $res.Reason = $KsVirtReason
    $res.Kind = 'virt'
  }
  return $res
}

# wsl.exe's message that the Virtual Machine Platform feature is off: it also
# mentions virtualization, but names no Hyper-V error. Enabling the feature and
# one restart fix it, as long as the firmware has virtualization on.
function Test-KsVmpMessage([string]$Text) {
  return ($Text -match $KsVmpMissing -and $Text -notmatch 'HCS_E_HYPERV|0x80370102')
}

function Get-KsFixHint([string]$Kind) {
  switch ($Kind) {
    'runtime' { return "修复：手动装 WSL（管理员终端运行 wsl --install --no-distribution，或从 $KsWslReleasePage 下载 x64 的 msi 安装），再回客户端重试。" }
    'virt' { return '修复：进 BIOS 打开 VT-x/AMD-V（Intel Virtualization Technology / SVM Mode）；云主机请在控制台开启嵌套虚拟化。' }
    'os' { return '修复：先把 Windows 升级到 10 2004（build 19041）或更新的版本。' }
    default { return '修复：检查网络（能否访问下载源），稍后回客户端重试。' }
  }
}

function Initialize-KsEngine([hashtable]$O) {
  if (-not ((Test-KsCommand 'wsl.exe') -and (Test-KsDistroExists)) -and (Test-KsDesktopEngine)) {
    Warn '  检测到 Docker Desktop 正在运行，直接用它（不再另装后台引擎）'
    $Ks.Engine = 'desktop'
    Install-KsDesktopKeepalive
    return
  }
  $w = Test-KsWsl2
  if ($w.NeedFeatures -or $w.RuntimeInstalled) {
    foreach ($feat in @('VirtualMachinePlatform', 'Microsoft-Windows-Subsystem-Linux')) { Enable-KsFeature $feat }
    Warn '  Windows 需要重启一次，新打开的功能才会生效。'
    if ($w.Reason) { Warn "  原因：$($w.Reason)" } else { Warn '  原因：WSL 运行时刚装好' }
    Warn '  装机码没有用掉：重启后回到客户端再点「开始安装」即可接着装。'
    Say $KsNeedReboot
    Stop-KsRun 3
  }
  if ($w.Reason) {
    Fail ("这台机器装不了 Docker，所以也装不了节点。`n原因：$($w.Reason)`n" + (Get-KsFixHint $w.Kind))
  }
  $Ks.Engine = 'wsl'
  $ok = Initialize-KsBackgroundEngine $O
  if ($Ks.ImportVirtFailed) {
    Fail ($KsVirtReason + "`n进 BIOS 打开 VT-x/AMD-V（Intel Virtualization Technology / SVM Mode）后重试；云主机需要在控制台开启嵌套虚拟化（不开的话只能换一台支持的机器）。")
  }
  if (-not $ok) {
    Fail ("后台版 Docker 没装成，这台机器还差一点。`n卡在：$($Ks.EngineFailure)`n" +
      "没有改用 Docker Desktop：它需要登录桌面并手动同意许可，装机无人值守时起不来。`n" +
      (Get-KsFixHint 'network') + "`n已经做完的步骤都保留，重试会从这里接着做。")
  }
}

# ---------------------------------------------------------------------------
# Background engine inside the distribution
# ---------------------------------------------------------------------------

$KsInnerLocalDebs = @'
# Unpacks the offline package archive into /opt/ks-debs; a usable one (index
# and at least 50 packages) becomes the first, local package source. Only this
# source, which we built ourselves from the archive, is trusted unsigned.
mkdir -p /opt/ks-debs /etc/apt/sources.list.d
if [ -f "$DEBS_TAR" ]; then tar -xzf "$DEBS_TAR" -C /opt/ks-debs 2>/dev/null || true; fi
n=$(find /opt/ks-debs -name '*.deb' | wc -l)
if [ -f /opt/ks-debs/Packages ] && [ "$n" -ge 50 ]; then
  echo 'deb [trusted=yes] file:/opt/ks-debs ./' > /etc/apt/sources.list.d/ks-local.list
  echo "  本地包源可用（$n 个包）"
else
  rm -f /etc/apt/sources.list.d/ks-local.list
  echo "deb $APT_MIRROR noble main restricted universe" > /etc/apt/sources.list.d/ks-mirror.list
  echo "deb $APT_MIRROR noble-updates main restricted universe" >> /etc/apt/sources.list.d/ks-mirror.list
  echo '  没有可用的离线包，改用 Ubuntu 镜像源'
fi
'@

$KsInnerSystemd = @'
export DEBIAN_FRONTEND=noninteractive
apt-get update -q || exit 11
apt-get install -y -q --no-install-recommends systemd systemd-sysv || exit 12
[ -x /sbin/init ] || exit 13
printf '[boot]\nsystemd=true\n[interop]\nenabled=true\nappendWindowsPath=false\n' > /etc/wsl.conf
'@

$KsInnerDocker = @'
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends docker.io curl ca-certificates || exit 21
mkdir -p /etc/docker
printf '{\n  "registry-mirrors": [%s]\n}\n' "$MIRRORS" > /etc/docker/daemon.json
systemctl enable docker >/dev/null 2>&1
systemctl restart docker || exit 22
docker --version
docker run --rm hello-world >/dev/null 2>&1 || true
'@

$KsInnerKeepalive = @'
mkdir -p /opt/kestrune
cat > /opt/kestrune/keepalive.sh <<'KS_EOF'
#!/bin/bash
# Keeps the node container up while Windows runs (started at logon).
log=/var/log/kestrune-keepalive.log
wait_engine() {
  for _ in $(seq 1 60); do docker info >/dev/null 2>&1 && return 0; sleep 5; done
  return 1
}
echo "$(date '+%F %T') keepalive start" >> "$log"
wait_engine || echo "$(date '+%F %T') engine not answering" >> "$log"
docker start kestrune-node >> "$log" 2>&1
if grep -q '^KESTRUNE_IDLE_DETECT=on$' /etc/kestrune/node.env 2>/dev/null; then
  nohup /bin/bash /opt/kestrune/wsl_idle_collector.sh >/dev/null 2>&1 &
fi
while sleep 60; do
  state=$(docker inspect -f '{{.State.Running}}' kestrune-node 2>/dev/null)
  if [ "$state" != "true" ]; then
    docker info >/dev/null 2>&1 || wait_engine
    echo "$(date '+%F %T') restarting container" >> "$log"
    docker start kestrune-node >> "$log" 2>&1
  fi
done
KS_EOF
chmod 755 /opt/kestrune/keepalive.sh
cat > /opt/kestrune/wsl_idle_collector.sh <<'KS_EOF'
#!/bin/bash
# Every 10 s: what the node needs to tell whether someone uses this machine.
probe="$(cat /opt/kestrune/work_dir)/kestrune-idle.exe"
# By full path: /etc/wsl.conf keeps the Windows folders off PATH.
sys="$(cat /opt/kestrune/sys_dir)"
while :; do
  root=$(docker inspect -f '{{range .Mounts}}{{if eq .Destination "/data"}}{{.Source}}{{end}}{{end}}' kestrune-node 2>/dev/null)
  if [ -n "$root" ]; then
    mkdir -p "$root/ops"
    out=""
    [ -x "$probe" ] && out=$("$probe" 2>/dev/null)
    tmp="$root/ops/.idle_signals.json.tmp"
    if printf '%s' "$out" | grep -q idle_sec; then
      printf '%s\n' "$out" > "$tmp"
    else
      procs=$("$sys/tasklist.exe" /fo csv /nh 2>/dev/null | head -n 400 | cut -d, -f1 | tr -d '"\r' |
        sed 's/\\/\\\\/g; s/"/\\"/g; s/.*/"&"/' | paste -sd, -)
      quser=$("$sys/quser.exe" 2>/dev/null | iconv -f GBK -t UTF-8 2>/dev/null | tr -d '\r' |
        sed 's/\\/\\\\/g; s/"/\\"/g' | awk 'NR>1{printf "\\n"} {printf "%s", $0}')
      printf '{"ts": %s, "win_procs": [%s], "quser_raw": "%s"}\n' "$(date +%s)" "$procs" "$quser" > "$tmp"
    fi
    mv -f "$tmp" "$root/ops/idle_signals.json"
  fi
  sleep 10
done
KS_EOF
printf '%s\n' "$WORK_WSL" > /opt/kestrune/work_dir
printf '%s\n' "$SYS_WSL" > /opt/kestrune/sys_dir
chmod 755 /opt/kestrune/wsl_idle_collector.sh
'@

$KsInnerHasEngine = '[ -x /sbin/init ] && command -v dockerd >/dev/null'

function Set-KsWslMemory {
  $phys = [math]::Floor($Ks.Facts.MemGiB)
  $want = [math]::Min([math]::Floor($phys * 0.9), $phys - 2)
  if ($want -lt 2) { $want = 2 }
  $cfg = Join-Path (Get-KsUserHome) '.wslconfig'
  $lines = @()
  if (Test-Path -LiteralPath $cfg) { $lines = @(Get-Content -LiteralPath $cfg -Encoding UTF8) }
  $cur = 0
  foreach ($l in $lines) { if ($l -match '^\s*memory\s*=\s*(\d+)\s*GB\s*$') { $cur = [int]$Matches[1] } }
  if ($cur -ge $want) { return }
  $out = @()
  $inWsl2 = $false
  $done = $false
  foreach ($l in $lines) {
    if ($l -match '^\s*\[(.+)\]\s*$') {
      if ($inWsl2 -and -not $done) { $out += "memory=${want}GB"; $done = $true }
      $inWsl2 = $Matches[1] -eq 'wsl2'
    }
    if ($inWsl2 -and $l -match '^\s*memory\s*=') {
      if (-not $done) { $out += "memory=${want}GB"; $done = $true }
      continue
    }
    $out += $l
  }
  if (-not $done) {
    if (-not $inWsl2) { $out += '[wsl2]' }
    $out += "memory=${want}GB"
  }
  Write-KsUtf8NoBom $cfg (($out -join "`r`n") + "`r`n")
  Say "  WSL 内存上限：${cur}GB → ${want}GB（本机 ${phys}GB），重启 WSL 让它生效"
  $null = Invoke-KsWsl @('--shutdown')
}

function Get-KsBaseArchive {
  $offline = Join-Path $Ks.Offline 'ubuntu-base.tar.gz'
  if (Test-KsOfflineUsable $offline 20MB) { return $offline }
  Say '  在线下载 WSL 基础系统（约 30MB，国内源）…'
  $dest = Join-Path $Ks.Work 'ubuntu-base.tar.gz'
  if (Get-KsVerifiedDownload -Urls $KsBaseMirrors -Dest $dest -Sha256 $KsBaseSha256 -Size $KsBaseSize -MinSize 20971520 -PublishedList) {
    return $dest
  }
  return $null
}

function New-KsDistro {
  $tar = Get-KsBaseArchive
  if (-not $tar) {
    if (-not $Ks.EngineFailure) { $Ks.EngineFailure = '下载 WSL 基础系统失败（三个镜像都不通，或校验不符）' }
    return $false
  }
  # Only spares a welcome window: a failure is worth a line, not the run.
  try { Set-KsLxssValue 'OOBEComplete' 1 -AllProfiles } catch { Warn "  没能关掉 WSL 的欢迎窗口：$($_.Exception.Message)" }
  $null = Invoke-KsWsl @('--set-default-version', '2')
  $settingsBefore = (Get-KsProcessNames) -contains 'wslsettings'
  New-KsFolder $Ks.DistroDir
  Say "  正在导入 WSL 发行版到 $($Ks.DistroDir)（约 1 分钟）…"
  $r = Invoke-KsWsl @('--import', $KsDistro, $Ks.DistroDir, $tar, '--version', '2')
  if (-not $settingsBefore -and ((Get-KsProcessNames) -contains 'wslsettings')) { Stop-KsProcessByName 'wslsettings' }
  if ($r.Code -ne 0) {
    Say "  WSL 发行版导入失败：$($r.Text)" 'Red'
    if ($r.Text -match $KsVirtMissing) { $Ks.ImportVirtFailed = $true }
    $Ks.EngineFailure = '导入 WSL 发行版'
    return $false
  }
  return $true
}

function Initialize-KsBackgroundEngine([hashtable]$O) {
  Set-KsWslMemory
  $exists = Test-KsDistroExists
  $healthy = $exists -and ((Invoke-KsDistro $KsInnerHasEngine).Code -eq 0)
  if (-not $healthy) {
    if ($exists) {
      Warn "  已有的 $KsDistro 缺 systemd 或 dockerd，注销后重建"
      $null = Invoke-KsWsl @('--unregister', $KsDistro)
    }
    if (-not (New-KsDistro)) { return $false }
    $vars = @{ DEBS_TAR = (Get-KsOfflineDebs); APT_MIRROR = $KsAptMirror }
    (Invoke-KsDistro $KsInnerLocalDebs $vars).Out | ForEach-Object { Say $_ }
    $r = Invoke-KsDistro $KsInnerSystemd
    if ($r.Code -ne 0) { $Ks.EngineFailure = "装 systemd（退出码 $($r.Code)）"; return $false }
    $null = Invoke-KsWsl @('--terminate', $KsDistro)
    $pid1 = Invoke-KsWsl @('-d', $KsDistro, '-u', 'root', '-e', 'cat', '/proc/1/comm')
    if ($pid1.Text.Trim() -ne 'systemd') { $Ks.EngineFailure = '启用 systemd（1 号进程不是 systemd）'; return $false }
    Say '  正在配置 Docker 引擎（装 dockerd）…'
    $mirrors = ($KsRegistryMirrors | ForEach-Object { '"' + $_ + '"' }) -join ', '
    $r = Invoke-KsDistro $KsInnerDocker @{ MIRRORS = $mirrors }
    $r.Out | ForEach-Object { Say "  $_" }
    if ($r.Code -ne 0) { $Ks.EngineFailure = "安装 Docker 引擎（退出码 $($r.Code)）"; return $false }
  }
  $vars = @{ DEBS_TAR = (Get-KsOfflineDebs); APT_MIRROR = $KsAptMirror }
  $null = Invoke-KsDistro $KsInnerLocalDebs $vars
  Install-KsWslKeepalive
  return (Wait-KsEngine)
}

function Install-KsWslKeepalive {
  # Failures below must reach the catch blocks, not just print.
  $ErrorActionPreference = 'Stop'
  $regOk = $true
  try { Set-KsLxssValue 'VmIdleTimeout' 0 } catch { $regOk = $false }
  $null = Invoke-KsDistro $KsInnerKeepalive @{ WORK_WSL = (ConvertTo-KsWslPath $Ks.Work); SYS_WSL = (ConvertTo-KsWslPath (Get-KsSystemFolder)) }
  $vbs = Join-Path $Ks.Work 'kestrune-wsl-keepalive.vbs'
  $cmd = "wsl.exe -d $KsDistro -u root -e /bin/bash /opt/kestrune/keepalive.sh"
  Write-KsUtf8NoBom $vbs ("CreateObject(""WScript.Shell"").Run ""$cmd"", 0, False`r`n")
  $startOk = $true
  try {
    Copy-Item -LiteralPath $vbs -Destination (Join-Path (Get-KsStartupFolder) 'kestrune-wsl-keepalive.vbs') -Force -ErrorAction Stop
    Start-KsHidden 'wscript.exe' (ConvertTo-KsArg $vbs)
  } catch { $startOk = $false }
  if (-not $regOk -and -not $startOk) {
    $Ks.EngineFailure = '保活没装上（注册表和启动项都失败）：空闲约 1 分钟后 WSL 会关机，节点随之掉线'
  }
}

function Wait-KsEngine {
  if ((Invoke-KsDocker @('info')).Code -eq 0) { return $true }
  $null = Invoke-KsDistro 'systemctl start docker'
  for ($i = 0; $i -lt 12; $i++) {
    Wait-Ks 5
    if ((Invoke-KsDocker @('info')).Code -eq 0) { return $true }
  }
  if (-not $Ks.EngineFailure) { $Ks.EngineFailure = '等 Docker 引擎应答（60 秒没有回应）' }
  return $false
}

$KsDesktopKeepalive = @'
# Keeps Docker Desktop and the node container up (started at logon, hidden).
$log = Join-Path $PSScriptRoot 'desktop-keepalive.log'
function Log($t) { Add-Content -LiteralPath $log -Value ((Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ' + $t) }
$desk = Join-Path $env:ProgramFiles 'Docker\Docker\Docker Desktop.exe'
if (-not (Get-Process -Name 'Docker Desktop' -ErrorAction SilentlyContinue) -and (Test-Path $desk)) { Start-Process $desk; Log 'started Docker Desktop' }
for ($i = 0; $i -lt 72; $i++) { & docker info *> $null; if ($LASTEXITCODE -eq 0) { break }; Start-Sleep 5 }
while ($true) {
  $s = & docker inspect -f '{{.State.Status}}' kestrune-node 2>$null
  if ($s -ne 'running') { & docker start kestrune-node *>> $log; Log "container was $s" }
  Start-Sleep 60
}
'@

function Get-KsDesktopLogonCommand { return ('"' + (Get-KsDockerDesktopExe) + '"') }

function Install-KsDesktopKeepalive {
  $ps1 = Join-Path $Ks.Work 'desktop-keepalive.ps1'
  Write-KsUtf8NoBom $ps1 $KsDesktopKeepalive
  $vbs = Join-Path (Get-KsStartupFolder) 'kestrune-desktop-keepalive.vbs'
  $cmd = "powershell.exe -NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File """"$ps1"""""
  Write-KsUtf8NoBom $vbs ("CreateObject(""WScript.Shell"").Run ""$cmd"", 0, False`r`n")
  # The keep-alive starts Docker Desktop too: a missing entry is worth a line.
  try { Set-KsRunAtLogon 'Docker Desktop' (Get-KsDesktopLogonCommand) } catch { Warn "  没能把 Docker Desktop 设成登录后自动启动：$($_.Exception.Message)" }
  foreach ($a in @(@('/change', 'standby-timeout-ac', '0'), @('/change', 'hibernate-timeout-ac', '0'))) {
    $null = Invoke-KsNative 'powercfg.exe' $a
  }
}

# ---------------------------------------------------------------------------
# Resumable downloader
# ---------------------------------------------------------------------------

$KsNull = '/dev/null'
if ($env:OS -eq 'Windows_NT') { $KsNull = 'NUL' }

# The size the server announces: a one-byte range request's Content-Range
# total, else a HEAD request's Content-Length (status 200 or 206); 0 unknown.
function Get-KsRemoteSize([string]$Url) {
  $r = Invoke-KsNative 'curl.exe' @('-sS', '-L', '-r', '0-0', '-D', '-', '-o', $KsNull, '--connect-timeout', '15', '--max-time', '40', $Url)
  $total = 0
  foreach ($l in $r.Out) { if ($l -match '^Content-Range:\s*bytes\s+\d+-\d+/(\d+)') { $total = [long]$Matches[1] } }
  if ($total -gt 0) { return $total }
  $r = Invoke-KsNative 'curl.exe' @('-sS', '-L', '-I', '--connect-timeout', '15', '--max-time', '40', $Url)
  $status = 0
  $len = 0
  foreach ($l in $r.Out) {
    if ($l -match '^HTTP/\S+\s+(\d+)') { $status = [int]$Matches[1]; $len = 0 }
    elseif ($l -match '^Content-Length:\s*(\d+)') { $len = [long]$Matches[1] }
  }
  if ($status -eq 200 -or $status -eq 206) { return $len }
  return 0
}

function Format-KsMB([double]$Bytes) { return ($Bytes / 1MB).ToString('0.0', [Globalization.CultureInfo]::InvariantCulture) }

function Format-KsProgress([long]$Have, [long]$Expect, [double]$Kbps) {
  $speed = [math]::Round($Kbps)
  if ($Expect -le 0) { return "  [ 已下载 $(Format-KsMB $Have) MB ]  $speed KB/s" }
  $pct = [math]::Floor(100.0 * $Have / $Expect)
  $left = ''
  if ($Kbps -gt 0) {
    $sec = [math]::Ceiling(($Expect - $Have) / 1024.0 / $Kbps)
    if ($sec -ge 60) { $left = "还剩约 $([math]::Floor($sec / 60)) 分$($sec % 60) 秒" } else { $left = "还剩约 $sec 秒" }
  }
  return "  [ $(Format-KsMB $Have) MB / $(Format-KsMB $Expect) MB  $pct%]  $speed KB/s  $left".TrimEnd()
}

function Test-KsArchive([string]$Path) {
  if ($Path -notlike '*.tar.gz') { return $true }
  return ((Invoke-KsNative 'tar.exe' @('-tzf', $Path)).Code -eq 0)
}

# Downloads Url to Dest, resuming what an earlier run left when its side file
# (Dest + ".part.json") records the same expected size. True when complete.
function Invoke-KsDownload {
  param([string]$Url, [string]$Dest, [long]$MinSize = 10485760, [int]$Attempts = 40, [long]$Expect = 0)
  if ($Url -notmatch '^https://[^\s"]+$') { Warn "  只从 https:// 地址下载，跳过：$Url"; return $false }
  if ($Expect -le 0) { $Expect = Get-KsRemoteSize $Url }
  if ($Expect -gt 0 -and $Expect -lt $MinSize) {
    Warn "  服务器报的大小 $Expect 字节小于最低 $MinSize 字节，不可信，按未知大小下载"
    $Expect = 0
  }
  $side = "$Dest.part.json"
  $have = Get-KsFileSize $Dest
  if ($have -ge 0) {
    $recorded = -1
    if (Test-Path -LiteralPath $side) {
      try { $recorded = [long](Get-Content -LiteralPath $side -Raw | ConvertFrom-Json).expect } catch { $recorded = -1 }
    }
    if ($Expect -gt 0 -and $have -gt $Expect) {
      Warn '  残留的半截文件比服务器上的还大，删掉重下'
      Remove-Item -LiteralPath $Dest -Force
    } elseif ($Expect -gt 0 -and $have -lt $Expect -and $recorded -ne $Expect) {
      Warn '  残留的半截文件属于另一个版本（记录的大小不同），删掉重下'
      Remove-Item -LiteralPath $Dest -Force
    } elseif ($Expect -le 0 -and $have -lt $MinSize) {
      Warn '  残留的半截文件无法核对大小，删掉重下'
      Remove-Item -LiteralPath $Dest -Force
    } elseif ($have -gt 0 -and $have -lt $Expect) {
      Say "  接着上次的 $(Format-KsMB $have) MB 续传"
    }
  }
  $json = @{ url = $Url; expect = $Expect } | ConvertTo-Json -Compress
  Write-KsUtf8NoBom $side $json
  $curl = Get-Command 'curl.exe' -ErrorAction SilentlyContinue
  for ($n = 1; $n -le $Attempts; $n++) {
    $have = Get-KsFileSize $Dest
    $complete = ($Expect -gt 0 -and $have -eq $Expect) -or ($Expect -le 0 -and $have -ge $MinSize)
    if (-not $complete) {
      if ($curl) { Invoke-KsCurlAttempt $curl.Source $Url $Dest $Expect }
      else {
        try { Invoke-WebRequest -Uri $Url -OutFile $Dest -TimeoutSec 1800 -UseBasicParsing } catch { Say "  $($_.Exception.Message)" }
      }
      $have = Get-KsFileSize $Dest
      $complete = ($Expect -gt 0 -and $have -eq $Expect) -or ($Expect -le 0 -and $have -ge $MinSize)
    }
    if ($complete) {
      if (Test-KsArchive $Dest) {
        Remove-Item -LiteralPath $side -Force -ErrorAction SilentlyContinue
        Say "  下载完成：$(Format-KsMB $have) MB"
        return $true
      }
      Warn '  下载的压缩包列不出内容（文件损坏），删掉重下'
      Remove-Item -LiteralPath $Dest -Force
      $have = 0
    } elseif ($Expect -gt 0 -and $have -gt $Expect) {
      Warn '  下载的文件比服务器报的还大，删掉重下'
      Remove-Item -LiteralPath $Dest -Force
      $have = 0
    }
    if ($have -lt 0) { $have = 0 }
    Warn "  下载中断（第 $n 次，已有 $have 字节），2 秒后重试…"
    if ($n -lt $Attempts) { Wait-Ks 2 }
  }
  return $false
}

function Invoke-KsCurlAttempt([string]$Curl, [string]$Url, [string]$Dest, [long]$Expect) {
  $argText = (@('-L', '--fail', '--retry', '2', '--retry-delay', '2', '--connect-timeout', '20',
      '-C', '-', '-sS', '-o', $Dest, $Url) | ForEach-Object { ConvertTo-KsArg $_ }) -join ' '
  $why = ''
  $h = Start-KsProcess $Curl $argText ([ref]$why)
  if ($null -eq $h) { Say "  $why"; return }
  $last = [math]::Max(0, (Get-KsFileSize $Dest))
  $clock = [Diagnostics.Stopwatch]::StartNew()
  while (-not $h.Process.WaitForExit(2000)) {
    $now = [math]::Max(0, (Get-KsFileSize $Dest))
    $kbps = ($now - $last) / 1024.0 / [math]::Max(0.001, $clock.Elapsed.TotalSeconds)
    $clock.Restart()
    $last = $now
    Say (Format-KsProgress $now $Expect $kbps)
  }
  $r = Complete-KsProcess $h
  $r.Out | Where-Object { $_ -ne '' } | ForEach-Object { Say "  $_" }
}

# ---------------------------------------------------------------------------
# Image
# ---------------------------------------------------------------------------

function Test-KsImage([string]$Ref) { return ((Invoke-KsDocker @('image', 'inspect', $Ref)).Code -eq 0) }

function Get-KsLocalTags {
  $r = Invoke-KsDocker @('images', '--format', '{{.Repository}}:{{.Tag}}', 'kestrune-node')
  return @($r.Out | Where-Object { $_ -like 'kestrune-node:*' -and $_ -notlike '*:<none>' })
}

function Clear-KsDesktopCredStore {
  $cfgDir = Join-Path (Get-KsUserHome) '.docker'
  $cfg = Join-Path $cfgDir 'config.json'
  if (Test-Path -LiteralPath $cfg) {
    try {
      $j = Get-Content -LiteralPath $cfg -Raw | ConvertFrom-Json
      if ($j.credsStore -eq 'desktop') {
        $j.PSObject.Properties.Remove('credsStore')
        Write-KsUtf8NoBom $cfg ($j | ConvertTo-Json -Depth 20)
      }
    } catch { }
  }
  New-Item -ItemType Directory -Force -Path $Ks.DockerConfig | Out-Null
  Write-KsUtf8NoBom (Join-Path $Ks.DockerConfig 'config.json') "{}`n"
}

function Get-KsImage([hashtable]$O) {
  Step '2/5 取镜像'
  if ($Ks.Engine -eq 'desktop') { Clear-KsDesktopCredStore }
  $img = $O.Image
  if (-not (Test-KsImage $img) -and $img -like '*:latest') {
    $other = Get-KsLocalTags | Select-Object -First 1
    if ($other) {
      Say "  本地已有 $other，标成 $img"
      $null = Invoke-KsDocker @('tag', $other, $img)
    }
  }
  if (Test-KsImage $img) { Say "  ✅ 镜像已在本机：$img"; return }
  Say '  本地没有镜像，正在下载离线包（约 60MB，优先 CDN 加速）…'
  $pkg = Join-Path $Ks.Work 'kestrune-node.tar.gz'
  $urls = @()
  if ($O.ImageUrl) { $urls += $O.ImageUrl }
  $urls += "$KsDownloadBase$KsImagePath"
  $urls += "https://$($O.CenterHost)$KsImagePath"
  $got = $false
  foreach ($u in $urls) {
    if (Invoke-KsDownload -Url $u -Dest $pkg -MinSize 50000000) { $got = $true; break }
  }
  if (-not $got) { Fail '下载镜像离线包失败（CDN 与中心都不通）。检查网络后重试；装机码未消耗。' }
  $mb = [math]::Floor((Get-KsFileSize $pkg) / 1MB)
  Say "  下载完成：${mb}MB，正在导入（1-2 分钟）…"
  if ($Ks.Engine -eq 'desktop') {
    $r = Invoke-KsDocker @('load', '-i', $pkg)
  } else {
    $r = Invoke-KsDistro 'cp "$SRC" /tmp/kestrune-node.tar.gz && docker load -i /tmp/kestrune-node.tar.gz; s=$?; rm -f /tmp/kestrune-node.tar.gz; exit $s' @{ SRC = (ConvertTo-KsWslPath $pkg) }
    if ($r.Code -ne 0) {
      # The package's folder may not be reachable from inside: pipe it in.
      $r = Invoke-KsNativeLine 'cmd.exe' ('/d /s /c "type "' + $pkg + '" | wsl.exe -d ' + $KsDistro + ' -u root -e docker load"')
    }
  }
  $r.Out | Where-Object { $_ } | ForEach-Object { Say "  $_" }
  if (-not (Test-KsImage $img)) {
    $loaded = @($r.Out | ForEach-Object { if ($_ -match 'Loaded image:\s*(kestrune-node:\S+)') { $Matches[1] } })
    if ($loaded.Count -eq 0) { $loaded = Get-KsLocalTags }
    $from = $loaded | Select-Object -First 1
    if ($from) { $null = Invoke-KsDocker @('tag', $from, $img) }
  }
  if (-not (Test-KsImage $img)) { Fail "导入后仍找不到镜像 $img（包内 tag 与预期不符）" }
  Say '  ✅ 镜像已导入' 'Green'
  Remove-Item -LiteralPath $pkg -Force -ErrorAction SilentlyContinue
}

# ---------------------------------------------------------------------------
# Configuration: the one environment file
# ---------------------------------------------------------------------------

function Get-KsEnvText([hashtable]$O) {
  $idle = 'on'
  if ($O.NoIdleDetect) { $idle = 'off' }
  $envOnly = '1'
  if ($Ks.RunModel) { $envOnly = '0' }
  $pairs = @(
    @('KESTRUNE_CENTER', $O.Api), @('KESTRUNE_CENTER_HOST', $O.CenterHost), @('KESTRUNE_FRP_PORT', '7000'),
    @('KESTRUNE_SUPPLY_KEY', $O.SupplyKey), @('KESTRUNE_FRP_TOKEN', $O.FrpToken),
    @('KESTRUNE_LOCAL_PORT', [string]$O.LocalPort), @('KESTRUNE_NAME', $O.Name), @('KESTRUNE_QUANT', $O.Model),
    @('KESTRUNE_CONTEXT', [string]$O.Context), @('KESTRUNE_SLOTS', [string]$O.Slots),
    @('KESTRUNE_ENV_ONLY', $envOnly), @('KESTRUNE_IDLE_DETECT', $idle)
  )
  $text = ''
  foreach ($p in $pairs) {
    if ([string]$p[1] -match "[`r`n]") { Fail "$($p[0]) 的值含换行，拒绝写入" }
    $text += "$($p[0])=$($p[1])`n"
  }
  return $text
}

function Write-KsEnvFile([hashtable]$O) {
  Step '3/5 写节点配置（凭据只落进受保护的环境文件）'
  $text = Get-KsEnvText $O
  $f = $Ks.EnvFile
  # A file someone else owns is replaced, not reused: its owner could change
  # its access list back. The access list goes on while the file is empty.
  if ((Test-Path -LiteralPath $f) -and -not (Test-KsAdminOwned $f)) { Remove-Item -LiteralPath $f -Force -ErrorAction Stop }
  Write-KsUtf8NoBom $f ''
  $old = $ErrorActionPreference
  $ErrorActionPreference = 'Stop'
  try {
    Set-KsAdminOnlyAcl $f
    if (-not (Test-KsAdminOwned $f)) { throw (New-Object System.Exception '所有者不是管理员') }
  } catch {
    Fail "环境文件的访问权限没设成（$($_.Exception.Message)），不写入凭据：$f"
  } finally {
    $ErrorActionPreference = $old
  }
  Write-KsUtf8NoBom $f $text
  if ($Ks.Engine -eq 'wsl') {
    $r = Invoke-KsDistro 'umask 077; mkdir -p /etc/kestrune && cp "$SRC" "$DST" && chmod 600 "$DST"' @{ SRC = (ConvertTo-KsWslPath $f); DST = $KsDistroEnv }
    if ($r.Code -ne 0) { Fail "环境文件复制进 $KsDistro 失败：$($r.Text)" }
    $Ks.EnvForDocker = $KsDistroEnv
  } else {
    $Ks.EnvForDocker = $f
  }
  Say "  环境文件：$f（只有 SYSTEM 和管理员能读）"
}

# ---------------------------------------------------------------------------
# GPU
# ---------------------------------------------------------------------------

$KsInnerToolkit = @'
export DEBIAN_FRONTEND=noninteractive
ok=0
for _ in 1 2 3; do
  apt-get install -y -q --no-install-recommends nvidia-container-toolkit && { ok=1; break; }
  sleep 3
done
if [ "$ok" != 1 ] && [ -f /opt/ks-debs/nvidia-container-toolkit-keyring.gpg ]; then
  install -m 644 /opt/ks-debs/nvidia-container-toolkit-keyring.gpg /usr/share/keyrings/nvidia-container-toolkit-keyring.gpg
  echo "deb [signed-by=/usr/share/keyrings/nvidia-container-toolkit-keyring.gpg] $NVIDIA_REPO/stable/deb/\$(ARCH) /" |
    sed "s/\$(ARCH)/$(dpkg --print-architecture)/" > /etc/apt/sources.list.d/nvidia-container-toolkit.list
  apt-get update -q && apt-get install -y -q --no-install-recommends nvidia-container-toolkit && ok=1
fi
if [ "$ok" != 1 ] || ! command -v nvidia-ctk >/dev/null; then
  echo NVIDIA_CTK_MISSING
  apt-cache policy nvidia-container-toolkit 2>&1 | head -n 5
  ls /etc/apt/sources.list.d 2>&1
  exit 20
fi
nvidia-ctk runtime configure --runtime=docker
systemctl restart docker
'@

function Test-KsNvidiaRuntime {
  $r = Invoke-KsDocker @('info', '--format', '{{json .Runtimes}}')
  return ($r.Code -eq 0 -and $r.Text -match '"nvidia"')
}

function Initialize-KsGpu([hashtable]$O) {
  $Ks.GpuArgs = @()
  if ($O.ForceCpu -or -not $Ks.RunModel) {
    Say '  不用 GPU（CPU 模式或只装环境）：容器不带 GPU 参数'
    return
  }
  if ($O.Gpu) {
    if ($O.Gpu -notmatch '^\d+(,\d+)*$') { Fail "GPU 编号不对：$($O.Gpu)" }
    # Docker reads --gpus as CSV: a list of devices must be one quoted field.
    $dev = "device=$($O.Gpu)"
    if ($O.Gpu.Contains(',')) { $dev = '"' + $dev + '"' }
    $Ks.GpuArgs = @('--gpus', $dev)
  } elseif (Test-KsCommand 'nvidia-smi') {
    $Ks.GpuArgs = @('--gpus', 'all')
  } else {
    Fail '这台机器上没有检测到 NVIDIA 显卡（找不到 nvidia-smi）。没有 N 卡就无法提供 GPU 算力；如果确实有卡请先装显卡驱动，然后重跑。只想先看流程可加 -Cpu。'
  }
  if (-not (Test-KsNvidiaRuntime) -and $Ks.Engine -eq 'wsl') {
    Say '  给后台引擎装 NVIDIA 容器运行时…'
    $r = Invoke-KsDistro $KsInnerToolkit @{ NVIDIA_REPO = $KsNvidiaRepo }
    $r.Out | ForEach-Object { Say "  $_" }
    if ($r.Code -eq 0) { $null = Wait-KsEngine }
  }
  if (-not (Test-KsNvidiaRuntime)) {
    Fail 'Docker 还不会用显卡（缺少 GPU 运行时）。这是平台这边要修的问题，不是你的机器坏了；已经做完的部分都保留，修好后重跑即可接着装。'
  }
  $r = Invoke-KsDocker (@('run', '--rm') + @('--gpus', 'all') + @($O.Image, 'nvidia-smi', '-L'))
  if ($r.Code -ne 0 -or -not ($r.Text -match 'GPU \d')) {
    Fail '容器里看不到 GPU（nvidia-smi 无输出）。请确认 nvidia-container-toolkit 生效并重启过 Docker。'
  }
}

# ---------------------------------------------------------------------------
# Storage, identity, memory figures
# ---------------------------------------------------------------------------

function Initialize-KsStorage([hashtable]$O) {
  if ($Ks.DataDrive -ne 'C:') {
    $win = "$($Ks.DataDrive)\KestruneData"
    New-KsFolder $win
    if ($Ks.Engine -eq 'wsl') { $Ks.Weights = "/mnt/$($Ks.DataDrive.Substring(0, 1).ToLower())/KestruneData" }
    else { $Ks.Weights = $win }
  } else {
    $Ks.Weights = $KsVolume
  }
  $idDir = Join-Path (Get-KsProgramData) 'Kestrune'
  New-Item -ItemType Directory -Force -Path $idDir | Out-Null
  $id = Join-Path $idDir 'state.json'
  if (-not (Test-Path -LiteralPath $id)) { Write-KsUtf8NoBom $id '' }
  if ($Ks.Engine -eq 'wsl') { $Ks.Identity = ConvertTo-KsWslPath $id } else { $Ks.Identity = $id }
  $phys = [int][math]::Floor($Ks.Facts.MemGiB)
  $Ks.PhysGiB = $phys
  $mount = "$($Ks.Weights):/data"
  $null = Invoke-KsDocker @('run', '--rm', '-v', $mount, '--entrypoint', 'sh', $O.Image, '-c', "echo $phys > /data/hardware_ram_override")
  $r = Invoke-KsDocker @('run', '--rm', '-v', $mount, '--entrypoint', 'sh', $O.Image, '-c', 'grep MemTotal /proc/meminfo')
  $seen = $phys
  if ($r.Text -match 'MemTotal:\s*(\d+)') { $seen = [int][math]::Floor([double]$Matches[1] / 1MB) }
  $null = Invoke-KsDocker @('run', '--rm', '-v', $mount, '--entrypoint', 'sh', $O.Image, '-c', "echo $seen > /data/hardware_mem_limit")
  if ($phys - $seen -ge 4) {
    Warn "  ⚠️ 容器只看得到 ${seen}GB 内存（本机 ${phys}GB）：平台按较小的数判断能跑哪个模型。"
    Warn "     要放宽：改 $(Join-Path (Get-KsUserHome) '.wslconfig') 里的 memory=，然后 wsl --shutdown 再重跑。"
  }
}

# ---------------------------------------------------------------------------
# The one container, then the checks
# ---------------------------------------------------------------------------

function Get-KsRunArgs([hashtable]$O) {
  $shm = $O.ShmSize
  if (-not $shm) {
    $half = [math]::Floor($Ks.PhysGiB / 2)
    $shm = "$([math]::Min(32, [math]::Max(1, $half)))g"
  }
  if ($shm -notmatch '^\d+[bkmg]?$') { Fail "共享内存大小写法不对：$shm" }
  return @('run', '-d', '--name', $KsContainer, '--restart', 'unless-stopped') + @($Ks.GpuArgs) + @(
    '--shm-size', $shm, '--ulimit', 'memlock=-1', '-v', "$($Ks.Weights):/data",
    '-v', "$($Ks.Identity):/data/ops/state.json", '--env-file', $Ks.EnvForDocker, $O.Image)
}

function Start-KsContainer([hashtable]$O) {
  Step '4/5 起容器（frpc + 代理 + 引擎 全在里面；不映射任何宿主端口）'
  $null = Invoke-KsDocker @('rm', '-f', $KsContainer)
  $r = Invoke-KsDocker (Get-KsRunArgs $O)
  if ($r.Code -ne 0) { Fail "容器启动失败：$($r.Text)" }
  Say "  容器 $KsContainer 已启动" 'Green'
}

function Select-KsShownLog([string[]]$Lines) {
  return @($Lines | Where-Object { $_ -notmatch "(?i)$KsLogFilter" })
}

function Test-KsNode([hashtable]$O) {
  Wait-Ks 3
  Step '5/5 检查'
  $tunnel = '  隧道：还没连上（节点会自己重试，稍后在客户端看状态）'
  $tunnelColour = 'Yellow'
  for ($i = 0; $i -lt 12; $i++) {
    $logs = Invoke-KsDocker @('logs', '--tail', '80', $KsContainer)
    if ($logs.Text -match "token in login doesn't match") {
      $tunnel = '  隧道：连不上 —— 中心的隧道令牌和它的隧道服务器对不上（这是中心那边的问题，不是本机）'
      $tunnelColour = 'Red'
      break
    }
    if ($logs.Text -match 'start proxy success|login success') { $tunnel = '  隧道：已连上 ✅'; $tunnelColour = 'Green'; break }
    Wait-Ks 5
  }
  $Ks.Tunnel = $tunnel.Trim()
  Say $tunnel $tunnelColour
  $st = Invoke-KsDocker @('ps', '-a', '--filter', "name=^$KsContainer$", '--format', '{{.Names}}  {{.Status}}')
  Say "  容器：$($st.Text.Trim())"
  $ports = Invoke-KsDocker @('port', $KsContainer)
  if ($ports.Text.Trim()) {
    Say '  宿主端口映射（不该有）：' 'Red'
    $ports.Out | ForEach-Object { Say "    $_" 'Red' }
  } else {
    Say '  宿主端口映射：（空 ✅）'
  }
  if ($Ks.RunModel) {
    $g = Invoke-KsDocker @('exec', $KsContainer, 'nvidia-smi', '-L')
    Say "  容器里的 GPU：$(($g.Out | Select-Object -First 1))"
    $s = Invoke-KsDocker @('exec', $KsContainer, 'df', '-h', '/dev/shm')
    Say "  共享内存：$(($s.Out | Select-Object -Last 1))"
  }
  Say '  --- 容器日志（最近 20 行）---'
  $tail = Invoke-KsDocker @('logs', '--tail', '20', $KsContainer)
  Select-KsShownLog $tail.Out | ForEach-Object { Say "  $_" }
}

function Get-KsEnvOnlyReason([hashtable]$O) {
  $f = $Ks.Facts
  if ($O.EnvOnly) { return '按要求只装环境（-EnvOnly）' }
  if ($f.GpuGiB -lt 10) { return '显存不到 10GB' }
  if ($f.MemGiB -lt 29.6) { return '内存不到 29.6GB' }
  if ($f.MaxFreeGiB -lt 80) { return '空闲磁盘不到 80GB' }
  return '没有匹配的档位'
}

function Write-KsSummary([hashtable]$O) {
  Say ''
  if ($Ks.RunModel) {
    Say '============== 节点已上线（全容器模式）==============' 'Green'
    Say "  控制面：    $($O.Api)"
    Say "  镜像：      $($O.Image)"
    Say "  上下文长度：$($O.Context)"
    Say '  端口：      宿主没有映射任何端口'
    Say "  宿主上只留：Docker、权重存储（$($Ks.Weights)）、容器 $KsContainer、环境文件 $($Ks.EnvFile)"
    Say "  看日志：    docker logs -f $KsContainer"
    Say "  停止：      docker stop $KsContainer"
    Say "  再开：      docker start $KsContainer"
    Say '  卸载：      在 Kestrune 客户端点「卸载」（或 node-install.ps1 -Uninstall）'
    Say '====================================================' 'Green'
    return
  }
  $reason = Get-KsEnvOnlyReason $O
  Say '============== 环境已经装好 ==============' 'Green'
  Say "  $($Ks.Tunnel)"
  Say "  这次不跑模型：$reason"
  Say '  环境是真的装好了：机器会显示在线，等待派活；换了更好的硬件后重装即可跑模型。'
  Say '==========================================' 'Green'
  Say "__KESTRUNE_ENV_ONLY__=$reason"
}

# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

# Options from the parameters; `Given` names those set on the command line.
function New-KsOptions([hashtable]$P) {
  $o = @{
    CenterHost = ''; Api = ''; SupplyKey = ''; FrpToken = ''; Model = 'IQ2_XS'; Image = 'kestrune-node:latest'
    LocalPort = 1930; Context = 131072; Slots = 4; Gpu = ''; Name = ''; CredsFile = ''; DataDrive = ''
    ImageUrl = ''; Uninstall = $false; ForceCpu = $false; EnvOnly = $false; NoIdleDetect = $false
    IdleDetect = $false; ShmSize = ''
  }
  foreach ($k in $P.Keys) { $o[$k] = $P[$k] }
  foreach ($k in @('Uninstall', 'ForceCpu', 'EnvOnly', 'NoIdleDetect', 'IdleDetect')) { $o[$k] = [bool]$o[$k] }
  $o.ModelGiven = $P.ContainsKey('Model')
  $o.ContextGiven = $P.ContainsKey('Context')
  return $o
}

# Runs the whole installation; returns the exit status.
function Invoke-KsMain([hashtable]$P = @{}) {
  Set-KsConsoleUtf8
  $env:WSL_UTF8 = '1'
  $o = New-KsOptions $P
  $pd = Get-KsProgramData
  $work = Join-Path $pd 'kestrune'
  $Ks = @{
    O = $o; EnvFile = (Join-Path $pd 'kestrune-node.env'); Work = $work; Offline = (Join-Path $work 'offline')
    DockerConfig = (Join-Path $work 'dockercli'); Engine = ''; RunModel = $false; TierFits = $false
    EngineFailure = ''; ImportVirtFailed = $false; GpuArgs = @(); Tunnel = ''
  }
  try {
    Assert-KsAdmin
    if ($o.Uninstall) { Invoke-KsUninstall; return 0 }
    New-Item -ItemType Directory -Force -Path $work | Out-Null
    Select-KsDataDrive $o
    Read-KsCredentials $o
    Invoke-KsChecks $o
    Initialize-KsEngine $o
    Get-KsImage $o
    Write-KsEnvFile $o
    Initialize-KsGpu $o
    Initialize-KsStorage $o
    Start-KsContainer $o
    Test-KsNode $o
    Write-KsSummary $o
    return 0
  } catch {
    $e = $_.Exception
    if ($e.Data.Contains('KsExit')) { return [int]$e.Data['KsExit'] }
    foreach ($l in ("错误：" + $e.Message) -split "`n") { Say $l 'Red' }
    return 1
  }
}

# Dot-sourcing (the tests) only defines the functions.
if ($MyInvocation.InvocationName -ne '.') {
  exit (Invoke-KsMain $PSBoundParameters)
}
