# The container engine: the distribution built from scratch, Docker Desktop
# reused, the WSL memory budget, the data drive.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
}

Describe 'the engine set-up' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    Set-KsFixture 'images/kestrune-node:latest'
    Set-KsFixture 'nvidia-runtime'
    Set-KsFixture 'logs' "login success`n"
    Add-KsStandin 'nvidia-smi'
    $offline = Join-Path $sb.Pd 'kestrune/offline'
    New-Item -ItemType Directory -Force -Path $offline | Out-Null
    $f = [IO.File]::Create((Join-Path $offline 'ubuntu-base.tar.gz')); $f.SetLength(25MB); $f.Close()
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'builds the distribution: apt checks signatures except for our own file source, values travel base64' {
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0
    $calls = Get-KsCalls
    # (calls are recorded shell-quoted: a backslash shows doubled)
    $calls | Should -Contain "wsl.exe --import KestruneEngine C:\\KestruneEngine $(Join-Path $sb.Pd 'kestrune/offline/ubuntu-base.tar.gz') --version 2"
    $inner = Get-KsInnerScripts
    $inner | Should -Match "deb \[trusted=yes\] file:/opt/ks-debs \./"
    $trusted = @($inner -split "`n" | Where-Object { $_ -match 'trusted=yes' })
    $trusted.Count | Should -BeGreaterThan 0
    $trusted | ForEach-Object { $_.Trim() | Should -BeExactly "echo 'deb [trusted=yes] file:/opt/ks-debs ./' > /etc/apt/sources.list.d/ks-local.list" }
    $inner | Should -Not -Match 'allow-unauthenticated|AllowInsecure|--insecure|-k '
    $inner | Should -Match "APT_MIRROR=\$\(printf %s '[A-Za-z0-9+/=]+' \| base64 -d\)"
    $inner | Should -Not -Match ([regex]::Escape($KsAptMirror) + '.*noble main')
    $inner | Should -Match 'systemd=true'
    ($calls | Where-Object { $_ -like 'wsl.exe -d KestruneEngine -u root -e bash -c *' }) | ForEach-Object {
      $_ | Should -Match "^wsl\.exe -d KestruneEngine -u root -e bash -c echo\\ [A-Za-z0-9+/=]+\\ \\\|\\ base64\\ -d\\ \\\|\\ bash$"
    }
    Should -Invoke Set-KsLxssValue -ParameterFilter { $ValueName -eq 'OOBEComplete' -and $Value -eq 1 -and $AllProfiles }
    Should -Invoke Set-KsLxssValue -ParameterFilter { $ValueName -eq 'VmIdleTimeout' -and $Value -eq 0 }
    Test-Path (Join-Path $env:KS_STARTUP 'kestrune-wsl-keepalive.vbs') | Should -BeTrue
    # The idle collector's Windows programs, by full path as seen inside.
    $inner | Should -Match ([regex]::Escape("SYS_WSL=`$(printf %s '" + [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes('/mnt/c/Windows/System32')) + "' | base64 -d)"))
  }

  It 'rebuilds a distribution without systemd or dockerd' {
    Set-KsFixture 'distro'
    Set-KsFixture 'distro.broken'
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0
    $calls = Get-KsCalls
    $u = [array]::IndexOf($calls, 'wsl.exe --unregister KestruneEngine')
    $u | Should -BeGreaterOrEqual 0
    ($calls[$u..($calls.Count - 1)] -like 'wsl.exe --import *').Count | Should -Be 1
  }

  It 'stops before the engine when systemd cannot be installed, naming the step' {
    Set-KsFixture 'systemd.fails'
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Text | Should -Match '错误：后台版 Docker 没装成，这台机器还差一点。'
    $r.Text | Should -Match '卡在：装 systemd（退出码 12）'
    (Get-KsInnerScripts) | Should -Not -Match 'docker.io'
  }

  It 'reuses a running Docker Desktop with a clean client configuration and its keep-alive' {
    Mock Get-KsProcessNames { 'com.docker.backend', 'explorer' }
    $userCfg = Join-Path $sb.Home '.docker'
    New-Item -ItemType Directory -Path $userCfg | Out-Null
    [IO.File]::WriteAllText((Join-Path $userCfg 'config.json'), '{"credsStore":"desktop","auths":{}}')
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0 -Because $r.Text
    $r.Text | Should -Match 'Docker Desktop'
    $calls = Get-KsCalls
    ($calls -like 'wsl.exe --import*') | Should -BeNullOrEmpty
    $run = @($calls -like 'docker run -d *')
    $run.Count | Should -Be 1
    $run[0] | Should -Match ([regex]::Escape("--env-file $(Join-Path $sb.Pd 'kestrune-node.env') kestrune-node:latest") + '$')
    (Get-Content (Join-Path $userCfg 'config.json') -Raw) | Should -Not -Match 'credsStore'
    Test-Path (Join-Path $sb.Pd 'kestrune/desktop-keepalive.ps1') | Should -BeTrue
    Test-Path (Join-Path $env:KS_STARTUP 'kestrune-desktop-keepalive.vbs') | Should -BeTrue
    $calls | Should -Contain 'powercfg.exe /change standby-timeout-ac 0'
    Should -Invoke Set-KsRunAtLogon -Times 1 -Exactly
  }

  It 'puts the weights on the roomiest other drive when C: is short, bind-mounted in the distribution' {
    Set-KsFixture 'distro'
    Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 100.0 }, @{ Name = 'E:'; FreeGiB = 900.2 } }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0
    $r.Lines | Should -Contain '  数据盘：E:（剩 900GB；权重/引擎装这里，不占 C 盘）'
    Should -Invoke New-KsFolder -ParameterFilter { $Path -eq 'E:\KestruneData' }
    (Get-KsCalls) -like '* docker run -d *' | Should -Match ' -v /mnt/e/KestruneData:/data '
  }

  It 'keeps C: and the volume when C: has 120 GiB, and takes a given drive letter as D:' {
    Set-KsFixture 'distro'
    Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 120.0 }, @{ Name = 'D:'; FreeGiB = 900.0 } }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Text | Should -Not -Match '数据盘'
    (Get-KsCalls) -like '* docker run -d *' | Should -Match ' -v kestrune-merrow:/data '
    $Ks = @{}
    $null = Select-KsDataDrive (New-KsOptions @{ DataDrive = 'd' }) 6>&1
    $Ks.DataDrive | Should -Be 'D:'
  }
}

Describe 'the WSL memory budget' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $cfg = Join-Path $sb.Home '.wslconfig'
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'raises <before> to <want>GB for <mem> GiB' -TestCases @(
    @{ mem = 63.8; before = "[wsl2]`r`nmemory=8GB`r`nswap=0`r`n[experimental]`r`nx=1`r`n"; want = 56; after = "[wsl2]`r`nmemory=56GB`r`nswap=0`r`n[experimental]`r`nx=1`r`n" }
    @{ mem = 15.9; before = "[experimental]`r`nx=1`r`n"; want = 13; after = "[experimental]`r`nx=1`r`n[wsl2]`r`nmemory=13GB`r`n" }
    @{ mem = 3.5; before = "[wsl2]`r`nmemory=900MB`r`n"; want = 2; after = "[wsl2]`r`nmemory=2GB`r`n" }
    # Below 20 GiB "physical - 2" is the lower bound, not 90 %.
    @{ mem = 8.0; before = ''; want = 6; after = "[wsl2]`r`nmemory=6GB`r`n" }
    @{ mem = 19.7; before = "[wsl2]`r`nmemory=4GB`r`n"; want = 17; after = "[wsl2]`r`nmemory=17GB`r`n" }
    @{ mem = 4.0; before = ''; want = 2; after = "[wsl2]`r`nmemory=2GB`r`n" }
  ) {
    [IO.File]::WriteAllText($cfg, $before)
    $Ks = @{ Facts = @{ MemGiB = $mem } }
    $null = Set-KsWslMemory 6>&1
    [IO.File]::ReadAllText($cfg) | Should -BeExactly $after
    Get-KsCalls | Should -Contain 'wsl.exe --shutdown'
  }

  It 'leaves a high enough budget alone' {
    [IO.File]::WriteAllText($cfg, "[wsl2]`r`nmemory=60GB`r`n")
    $Ks = @{ Facts = @{ MemGiB = 63.8 } }
    $null = Set-KsWslMemory 6>&1
    [IO.File]::ReadAllText($cfg) | Should -BeExactly "[wsl2]`r`nmemory=60GB`r`n"
    Get-KsCalls | Should -BeNullOrEmpty
  }
}

Describe 'offline materials someone else could have written' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    Set-KsFixture 'images/kestrune-node:latest'
    Set-KsFixture 'nvidia-runtime'
    Set-KsFixture 'logs' "login success`n"
    Add-KsStandin 'nvidia-smi'
    $offline = Join-Path $sb.Pd 'kestrune/offline'
    New-Item -ItemType Directory -Force -Path $offline | Out-Null
    foreach ($n in 'ubuntu-base.tar.gz', 'apt-debs.tar.gz') {
      $f = [IO.File]::Create((Join-Path $offline $n)); $f.SetLength(25MB); $f.Close()
    }
    $baseTar = Join-Path $offline 'ubuntu-base.tar.gz'
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'ignores them when <who> belongs to an ordinary user' -TestCases @(
    @{ who = 'the file'; rel = 'kestrune/offline/ubuntu-base.tar.gz' }
    @{ who = 'the offline folder'; rel = 'kestrune/offline' }
    @{ who = 'the work folder'; rel = 'kestrune' }
  ) {
    $global:KsUserOwned = Join-Path $sb.Pd $rel
    Mock Get-KsOwnerSid { param($Path) if ($Path.TrimEnd('/') -eq $global:KsUserOwned) { 'S-1-5-21-1111-2222-3333-1001' } else { 'S-1-5-32-544' } }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Text | Should -Match ([regex]::Escape("离线文件 $baseTar 不归管理员或 SYSTEM 所有"))
    (Get-KsCalls) -like 'wsl.exe --import *' | Should -BeNullOrEmpty
  }

  It 'uses them when SYSTEM or Administrators own the whole path, and hands the package archive in' {
    Mock Get-KsOwnerSid { 'S-1-5-18' }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0 -Because $r.Text
    (Get-KsCalls) -like 'wsl.exe --import *' | Should -Match ([regex]::Escape($baseTar))
    $b64 = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes((ConvertTo-KsWslPath (Join-Path $offline 'apt-debs.tar.gz'))))
    Get-KsInnerScripts | Should -Match ([regex]::Escape("DEBS_TAR=`$(printf %s '$b64' | base64 -d)"))
  }

  It 'does not hand in a package archive an ordinary user owns' {
    $global:KsUserOwned = Join-Path $offline 'apt-debs.tar.gz'
    Mock Get-KsOwnerSid { param($Path) if ($Path -eq $global:KsUserOwned) { 'S-1-5-21-1111-2222-3333-1001' } else { 'S-1-5-32-544' } }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0 -Because $r.Text
    Get-KsInnerScripts | Should -Match ([regex]::Escape("DEBS_TAR=`$(printf %s '' | base64 -d)"))
    Get-KsInnerScripts | Should -Not -Match ([regex]::Escape([Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes('/apt-debs.tar.gz'))).Substring(0, 8))
  }
}

Describe 'the keep-alive when its registry value and startup script fail' {
  BeforeEach { $sb = New-KsSandbox; Set-KsWindowsMocks }
  AfterEach { Remove-KsSandbox $sb }

  It 'records that the node would drop after a minute of idleness' {
    # Both fail the quiet way: an error record, not an exception.
    Mock Set-KsLxssValue { Write-Error 'Requested registry access is not allowed.' }
    Mock Get-KsStartupFolder { Join-Path $env:KS_HOME 'no/such/Startup' }
    $Ks = @{ Work = $sb.Root; EngineFailure = '' }
    $null = Install-KsWslKeepalive 6>&1 2>&1
    $Ks.EngineFailure | Should -Match '^保活没装上（注册表和启动项都失败）'
  }

  It 'records nothing when the startup script is in place' {
    Mock Set-KsLxssValue { Write-Error 'Requested registry access is not allowed.' }
    $Ks = @{ Work = $sb.Root; EngineFailure = '' }
    $null = Install-KsWslKeepalive 6>&1 2>&1
    $Ks.EngineFailure | Should -BeExactly ''
    Test-Path (Join-Path $env:KS_STARTUP 'kestrune-wsl-keepalive.vbs') | Should -BeTrue
  }
}

Describe 'what an older wsl.exe prints (UTF-16, whatever WSL_UTF8 says)' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    Set-KsFixture 'wsl.old'
    Set-KsFixture 'images/kestrune-node:latest'
    Set-KsFixture 'nvidia-runtime'
    Set-KsFixture 'logs' "login success`n"
    Add-KsStandin 'nvidia-smi'
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'still finds <case>' -TestCases @(
    @{ case = 'the WSL runtime missing'; status = 'The Windows Subsystem for Linux is not installed. You can install by running wsl.exe --install.'; code = 1; call = 'wsl.exe --install --no-distribution' }
    @{ case = 'the WSL runtime missing (Chinese)'; status = '适用于 Linux 的 Windows 子系统没有安装。'; code = 1; call = 'wsl.exe --install --no-distribution' }
    @{ case = 'the kernel missing'; status = '系统找不到指定的文件。'; code = 1; call = 'wsl.exe --update --web-download' }
  ) {
    Set-KsFixture 'wsl.status' $status
    Set-KsFixture 'wsl.status.code' "$code"
    $null = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    Get-KsCalls | Should -Contain $call
  }

  It 'still stops on missing virtualization' {
    Set-KsFixture 'wsl.status' '无法启动虚拟机，因为未安装所需的功能。Error code: Wsl/Service/CreateVm/HCS/HCS_E_HYPERV_NOT_INSTALLED'
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Text | Should -Match '\[失败\] 硬件虚拟化 +虚拟化不可用'
  }

  It 'still finds the existing distribution and builds nothing' {
    Set-KsFixture 'distro'
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0 -Because $r.Text
    (Get-KsCalls) -like 'wsl.exe --import*' | Should -BeNullOrEmpty
  }

  It 'asks every wsl.exe it starts for UTF-8 (WSL_UTF8=1)' {
    Set-KsFixture 'distro'
    Remove-Item (Join-Path $sb.Fx 'wsl.old')
    $null = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $seen = @(Get-Content "$env:KS_CALLS.env")
    $seen.Count | Should -BeGreaterThan 5
    $seen | Sort-Object -Unique | Should -Be @('WSL_UTF8=1')
  }
}

Describe 'the output decoder' {
  It 'reads <case>' -TestCases @(
    @{ case = 'UTF-8'; bytes = [Text.Encoding]::UTF8.GetBytes("找不到指定的文件`r`nok`n") }
    @{ case = 'UTF-16 without a byte order mark'; bytes = [Text.Encoding]::Unicode.GetBytes("找不到指定的文件`r`nok`n") }
    @{ case = 'UTF-16 with a byte order mark'; bytes = ([byte[]](0xFF, 0xFE) + [Text.Encoding]::Unicode.GetBytes("找不到指定的文件`r`nok`n")) }
    @{ case = 'UTF-16 of Chinese only (no NUL bytes)'; bytes = ([Text.Encoding]::Unicode.GetBytes("找不到指定的文件")) ; only = $true }
  ) {
    $text = ConvertFrom-KsNativeBytes $bytes
    if ($only) { $text | Should -BeExactly '找不到指定的文件'; return }
    @(ConvertTo-KsLines $text) | Should -Be @('找不到指定的文件', 'ok')
  }
}

Describe 'the container''s shared memory and run line' {
  It 'gives <phys> GiB of memory a shared memory of <want>' -TestCases @(
    @{ phys = 0; given = ''; want = '1g' }
    @{ phys = 3; given = ''; want = '1g' }
    @{ phys = 15; given = ''; want = '7g' }
    @{ phys = 63; given = ''; want = '31g' }
    @{ phys = 64; given = ''; want = '32g' }
    @{ phys = 66; given = ''; want = '32g' }
    @{ phys = 512; given = ''; want = '32g' }
    @{ phys = 512; given = '48g'; want = '48g' }
  ) {
    $Ks = @{ PhysGiB = $phys; GpuArgs = @(); Weights = 'kestrune-merrow'; Identity = '/x/state.json'; EnvForDocker = '/etc/kestrune/node.env' }
    $a = Get-KsRunArgs (New-KsOptions @{ ShmSize = $given; Image = 'kestrune-node:latest' })
    $a[[array]::IndexOf($a, '--shm-size') + 1] | Should -BeExactly $want
  }

  It 'refuses a shared-memory size that is not a number with a unit' {
    $Ks = @{ PhysGiB = 64; GpuArgs = @() }
    { Get-KsRunArgs (New-KsOptions @{ ShmSize = '8g --privileged' }) } | Should -Throw '*共享内存大小写法不对*'
  }
}

Describe 'the log lines shown to the user' {
  It 'drops <line>' -TestCases @(
    @{ line = 'loading Qwen3-32B' }
    @{ line = 'quant iq2_xs selected' }
    @{ line = 'tier IQ3_S ready' }
    @{ line = 'fallback Q2_0' }
    @{ line = 'coder model warm' }
    @{ line = 'file model.GGUF mapped' }
    @{ line = 'reading shard.gguf' }
    @{ line = 'weights.safetensors' }
  ) {
    Select-KsShownLog @('frpc start proxy success', $line, 'proxy ready on 1930') | Should -Be @('frpc start proxy success', 'proxy ready on 1930')
  }
}

# The keep-alive and the idle collector as the distribution runs them: bash
# with their root folders moved into a scratch folder, stand-ins for docker and
# the two Windows programs, and nothing of Windows on PATH (as /etc/wsl.conf
# leaves it).
Describe 'the keep-alive and the idle collector inside the distribution' {
  BeforeEach {
    $sb = New-KsSandbox
    $R = Join-Path $sb.Root 'distro'
    foreach ($d in 'bin', 'etc/kestrune', 'var/log', 'data', 'work', 'sys32') { New-Item -ItemType Directory -Force -Path (Join-Path $R $d) | Out-Null }
    function Set-Exe([string]$Path, [string]$Body) { [IO.File]::WriteAllText($Path, "#!/bin/bash`n$Body`n"); & /usr/bin/chmod 755 $Path }
    Set-Exe (Join-Path $R 'bin/docker') @"
echo "docker `$*" >> '$R/calls'
case "`$1 `$3" in
  'inspect {{.State.Running}}') echo true ;;
  inspect*) echo '$R/data' ;;
esac
exit 0
"@
    # "sleep 60" ends the keep-alive's loop, "sleep 10" the collector's.
    Set-Exe (Join-Path $R 'bin/sleep') 'case $1 in 60) exit 1 ;; 10) kill $PPID ;; esac; exit 0'
    Set-Exe (Join-Path $R 'sys32/tasklist.exe') 'printf ''"System Idle Process","0","Services","0","8 K"\r\n"explorer.exe","4120","Console","1","90,112 K"\r\n'''
    Set-Exe (Join-Path $R 'sys32/quser.exe') 'printf '' USERNAME  SESSIONNAME  ID  STATE\r\n>kestrune  console      1   Active\r\n'''
    function Invoke-Keepalive([string]$Idle) {
      [IO.File]::WriteAllText((Join-Path $R 'etc/kestrune/node.env'), "KESTRUNE_NAME=n`nKESTRUNE_IDLE_DETECT=$Idle`n")
      $text = $KsInnerKeepalive.Replace('/opt/kestrune', "$R/opt/kestrune").Replace('/etc/kestrune', "$R/etc/kestrune").Replace('/var/log/', "$R/var/log/")
      $text = "WORK_WSL='$R/work'`nSYS_WSL='$R/sys32'`n" + $text + "`n/bin/bash '$R/opt/kestrune/keepalive.sh'`n"
      $env:PATH = "$R/bin:/usr/bin:/bin"
      $text | & /bin/bash -s
      $env:PATH = "$($sb.Bin)$([IO.Path]::PathSeparator)$(Join-Path $sb.Root 'sys')"
    }
    $signals = Join-Path $R 'data/ops/idle_signals.json'
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'starts the collector when idle detection is on, which lists Windows processes and users' {
    Invoke-Keepalive 'on'
    for ($i = 0; $i -lt 50 -and -not (Test-Path $signals); $i++) { Start-Sleep -Milliseconds 100 }
    $j = Get-Content -Raw $signals | ConvertFrom-Json
    $j.win_procs | Should -Be @('System Idle Process', 'explorer.exe')
    $j.quser_raw | Should -BeExactly " USERNAME  SESSIONNAME  ID  STATE`n>kestrune  console      1   Active"
    $j.ts | Should -BeGreaterThan 1700000000
    Get-Content (Join-Path $R 'calls') | Should -Contain 'docker start kestrune-node'
  }

  It 'leaves the collector off when idle detection is off' {
    Invoke-Keepalive 'off'
    Start-Sleep -Milliseconds 1500
    Test-Path $signals | Should -BeFalse
    @(Get-Content (Join-Path $R 'calls')) -like 'docker inspect -f {{range*' | Should -BeNullOrEmpty
    Get-Content (Join-Path $R 'calls') | Should -Contain 'docker start kestrune-node'
  }
}
