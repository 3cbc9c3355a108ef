# Whole runs of the installer against stand-ins: outcomes, lines, commands.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
}

Describe 'the script file' {
  It 'parses with PowerShell''s own parser without errors' {
    $tokens = $null; $errors = $null
    [System.Management.Automation.Language.Parser]::ParseFile((Resolve-Path $KsScript), [ref]$tokens, [ref]$errors) | Out-Null
    $errors | Should -BeNullOrEmpty
  }
  It 'is UTF-8 with a byte order mark' {
    $bytes = [IO.File]::ReadAllBytes((Resolve-Path $KsScript))
    $bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
    $strict = New-Object System.Text.UTF8Encoding $false, $true
    { $strict.GetString($bytes, 3, $bytes.Length - 3) } | Should -Not -Throw
  }
}

Describe 'a whole install' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    Set-KsFixture 'distro'
    Set-KsFixture 'images/kestrune-node:latest'
    Set-KsFixture 'nvidia-runtime'
    Set-KsFixture 'logs' "frpc start proxy success`nloading Qwen3-Coder IQ2_XS.gguf`nready on 1930`n"
    Add-KsStandin 'nvidia-smi'
    $global:KsAclSaw = $null
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'installs with a model, one container run line, and keeps secrets off every command line and line' {
    $creds = New-KsCredsFile $sb.Root
    $r = Invoke-KsInstall @{ CredsFile = $creds }
    $r.Code | Should -Be 0
    $r.Text | Should -Match '节点已上线（全容器模式）'
    Test-Path $creds | Should -BeFalse
    $calls = Get-KsCalls
    $runs = @($calls | Where-Object { $_ -match ' docker run -d ' })
    $runs.Count | Should -Be 1
    $envWsl = '/etc/kestrune/node.env'
    $runs[0] | Should -BeExactly ("wsl.exe -d KestruneEngine -u root -e docker run -d --name kestrune-node --restart unless-stopped " +
      "--gpus all --shm-size 31g --ulimit memlock=-1 -v kestrune-merrow:/data -v $($sb.Pd)/Kestrune/state.json:/data/ops/state.json " +
      "--env-file $envWsl kestrune-node:latest")
    foreach ($s in @($KsSecretKey, $KsSecretToken)) {
      ($calls -join "`n") | Should -Not -Match $s
      (Get-KsInnerScripts) | Should -Not -Match $s
      $r.Text | Should -Not -Match $s
    }
  }

  It 'shows the container log without model names or tiers' {
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Text | Should -Match 'ready on 1930'
    $r.Text | Should -Match 'frpc start proxy success'
    $r.Text | Should -Not -Match 'Qwen|IQ2_XS\.gguf'
  }

  It 'writes the environment file in order, LF only, no BOM, access list set while still empty' {
    $null = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root); NoIdleDetect = $true }
    $bytes = [IO.File]::ReadAllBytes((Join-Path $sb.Pd 'kestrune-node.env'))
    $bytes[0] | Should -Not -Be 0xEF
    $text = [Text.Encoding]::UTF8.GetString($bytes)
    $text | Should -Not -Match "`r"
    $text | Should -BeExactly ((@(
        'KESTRUNE_CENTER=https://center.example.test', 'KESTRUNE_CENTER_HOST=center.example.test', 'KESTRUNE_FRP_PORT=7000',
        "KESTRUNE_SUPPLY_KEY=$KsSecretKey", "KESTRUNE_FRP_TOKEN=$KsSecretToken", 'KESTRUNE_LOCAL_PORT=1930',
        'KESTRUNE_NAME=desk-7', 'KESTRUNE_QUANT=IQ3_S', 'KESTRUNE_CONTEXT=131072', 'KESTRUNE_SLOTS=4',
        'KESTRUNE_ENV_ONLY=0', 'KESTRUNE_IDLE_DETECT=off') -join "`n") + "`n")
    $global:KsAclSaw | Should -BeExactly ''
  }

  It 'replaces an environment file an ordinary user owns instead of writing the secrets into it' {
    $envFile = Join-Path $sb.Pd 'kestrune-node.env'
    [IO.File]::WriteAllText($envFile, "KESTRUNE_NAME=planted`n")
    # The user kept a second name for the same file.
    $peek = Join-Path $sb.Root 'peek'
    New-Item -ItemType HardLink -Path $peek -Target $envFile | Out-Null
    $global:KsEnvOwner = 'S-1-5-21-1111-2222-3333-1001'
    Mock Get-KsOwnerSid { param($Path) if ($Path -eq (Join-Path $env:KS_PD 'kestrune-node.env')) { $global:KsEnvOwner } else { 'S-1-5-32-544' } }
    Mock Set-KsAdminOnlyAcl { $global:KsEnvOwner = 'S-1-5-32-544' }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0 -Because $r.Text
    [IO.File]::ReadAllText($envFile) | Should -Match ([regex]::Escape("KESTRUNE_SUPPLY_KEY=$KsSecretKey"))
    [IO.File]::ReadAllText($peek) | Should -BeExactly "KESTRUNE_NAME=planted`n"
  }

  It 'writes no secret when the access list cannot be set (<how>)' -TestCases @(
    @{ how = 'an error record'; acl = { Write-Error 'Set-Acl: Attempted to perform an unauthorized operation.' } }
    @{ how = 'the owner stays a user'; acl = { $global:KsEnvOwner = 'S-1-5-21-1111-2222-3333-1001' } }
  ) {
    $global:KsEnvOwner = 'S-1-5-32-544'
    Mock Get-KsOwnerSid { param($Path) if ($Path -like '*kestrune-node.env') { $global:KsEnvOwner } else { 'S-1-5-32-544' } }
    Mock Set-KsAdminOnlyAcl $acl
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Text | Should -Match '环境文件的访问权限没设成'
    [IO.File]::ReadAllText((Join-Path $sb.Pd 'kestrune-node.env')) | Should -BeExactly ''
    @(Get-KsCalls) -match 'docker run -d' | Should -BeNullOrEmpty
  }

  It 'gives the environment file an owner and access list of Administrators and SYSTEM only, nothing inherited' {
    # O:owner D:flags(ace)(ace): parsed here so that a change in meaning shows.
    $KsAdminOnlySddl -match '^O:(?<owner>[A-Z]+)D:(?<flags>[A-Z]*)(?<aces>(\([^)]*\))+)$' | Should -BeTrue
    $Matches.owner | Should -Be 'BA'
    $Matches.flags | Should -Match 'P'
    $Matches.flags | Should -Not -Match 'AI|AR'
    $aces = @([regex]::Matches($Matches.aces, '\(([^)]*)\)') | ForEach-Object { $_.Groups[1].Value })
    ($aces | Sort-Object) | Should -Be @('A;;FA;;;BA', 'A;;FA;;;SY')
  }

  It 'refuses a credentials value that carries a line break' {
    $creds = New-KsCredsFile $sb.Root
    Add-Content -LiteralPath $creds -Value "KESTRUNE_NAME=a`rKESTRUNE_FRP_PORT=1" -NoNewline
    $r = Invoke-KsInstall @{ CredsFile = $creds }
    $r.Code | Should -Be 1
    $r.Text | Should -Match '含换行'
    Test-Path (Join-Path $sb.Pd 'kestrune-node.env') | Should -BeFalse
  }

  It 'ends with status 4 and its line when not elevated, changing nothing' {
    Mock Test-KsAdmin { $false }
    $creds = New-KsCredsFile $sb.Root
    $r = Invoke-KsInstall @{ CredsFile = $creds }
    $r.Code | Should -Be 4
    $r.Lines[-1] | Should -BeExactly '__KESTRUNE_NEED_ADMIN__=1'
    $r.Text | Should -Match '管理员'
    Test-Path $creds | Should -BeTrue
    Get-KsCalls | Should -BeNullOrEmpty
  }

  It 'enables the features and ends with status 3 and its line, the claim code untouched' {
    Remove-Item (Join-Path $sb.Fx 'distro')
    Mock Test-KsFeatureEnabled { param($Feature) $Feature -ne 'VirtualMachinePlatform' }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 3
    $r.Lines[-1] | Should -BeExactly '__KESTRUNE_NEED_REBOOT__=Windows 功能已打开，重启后才会生效'
    $r.Text | Should -Match '装机码没有用掉'
    Should -Invoke Enable-KsFeature -Times 2 -Exactly
    Test-Path (Join-Path $sb.Pd 'kestrune-node.env') | Should -BeFalse
    @(Get-KsCalls) -match 'docker run' | Should -BeNullOrEmpty
  }

  It 'installs the environment only when no tier fits, with its line last' {
    Set-KsFixture 'nvidia-smi' 'NVIDIA GeForce GTX 1660, 6144'
    Mock Get-KsMemoryGiB { 31.9 }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 0
    $r.Text | Should -Match '环境已经装好'
    $r.Lines[-1] | Should -BeExactly '__KESTRUNE_ENV_ONLY__=显存不到 10GB'
    $run = @(Get-KsCalls) -match ' docker run -d '
    $run | Should -Not -Match '--gpus'
    [IO.File]::ReadAllText((Join-Path $sb.Pd 'kestrune-node.env')) | Should -Match 'KESTRUNE_ENV_ONLY=1'
  }

  It 'fails the GPU set-up without nvidia-smi with its text' {
    Remove-KsStandin 'nvidia-smi'
    Mock Get-KsVideoControllers { @{ Name = 'NVIDIA GeForce RTX 4090'; MemGiB = 24 } }
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Lines[-1] | Should -Match '^错误：这台机器上没有检测到 NVIDIA 显卡（找不到 nvidia-smi）'
  }

  It 'asks for the GPUs <gpu> as <want>' -TestCases @(
    @{ gpu = ''; want = '--gpus all' }
    @{ gpu = '1'; want = '--gpus device=1' }
    # One CSV field for docker: the quotes reach it (recorded shell-quoted).
    @{ gpu = '0,1'; want = '--gpus \"device=0\,1\"' }
  ) {
    $p = @{ CredsFile = (New-KsCredsFile $sb.Root) }
    if ($gpu) { $p.Gpu = $gpu }
    $r = Invoke-KsInstall $p
    $r.Code | Should -Be 0 -Because $r.Text
    $run = @(Get-KsCalls) -match ' docker run -d '
    $run | Should -Match (' ' + [regex]::Escape($want) + ' --shm-size ')
  }

  It 'enables the features and asks for a restart when wsl --status names the Virtual Machine Platform' {
    Remove-Item (Join-Path $sb.Fx 'distro')
    Set-KsFixture 'wsl.status' "Please enable the Virtual Machine Platform Windows feature and ensure virtualization is enabled in the BIOS.`nFor information please visit https://aka.ms/enablevirtualization"
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 3 -Because $r.Text
    $r.Text | Should -Not -Match '虚拟化不可用'
    $r.Lines[-1] | Should -BeExactly '__KESTRUNE_NEED_REBOOT__=Windows 功能已打开，重启后才会生效'
    Should -Invoke Enable-KsFeature -Times 1 -ParameterFilter { $Feature -eq 'VirtualMachinePlatform' }
  }

  It 'still stops on that message when the firmware has virtualization off' {
    Remove-Item (Join-Path $sb.Fx 'distro')
    Mock Test-KsFirmwareVirt { $false }
    Set-KsFixture 'wsl.status' 'Please enable the Virtual Machine Platform Windows feature and ensure virtualization is enabled in the BIOS.'
    $r = Invoke-KsInstall @{ CredsFile = (New-KsCredsFile $sb.Root) }
    $r.Code | Should -Be 1
    $r.Text | Should -Match '虚拟化不可用'
    Should -Invoke Enable-KsFeature -Times 0 -Exactly
  }

  It 'uninstall also removes the keep-alive startup scripts, and the logon entry when it is <entry>' -TestCases @(
    @{ entry = 'ours'; value = '"C:\Program Files\Docker\Docker\Docker Desktop.exe"'; removed = 1 }
    @{ entry = 'Docker Desktop''s own'; value = 'C:\Program Files\Docker\Docker\Docker Desktop.exe -Autostart'; removed = 0 }
  ) {
    foreach ($n in 'kestrune-wsl-keepalive.vbs', 'kestrune-desktop-keepalive.vbs') { [IO.File]::WriteAllText((Join-Path $env:KS_STARTUP $n), 'x') }
    $global:KsRunValue = $value
    Mock Get-KsRunAtLogon { $global:KsRunValue }
    $r = Invoke-KsInstall @{ Uninstall = $true }
    $r.Code | Should -Be 0
    @(Get-ChildItem $env:KS_STARTUP) | Should -BeNullOrEmpty
    Should -Invoke Remove-KsRunAtLogon -Times $removed -Exactly -ParameterFilter { $EntryName -eq 'Docker Desktop' }
  }

  It 'uninstalls: container removed in the engine, environment file deleted, volume kept' {
    $envFile = Join-Path $sb.Pd 'kestrune-node.env'
    [IO.File]::WriteAllText($envFile, "KESTRUNE_SUPPLY_KEY=x`n")
    $r = Invoke-KsInstall @{ Uninstall = $true }
    $r.Code | Should -Be 0
    Test-Path $envFile | Should -BeFalse
    Get-KsCalls | Should -Contain 'wsl.exe -d KestruneEngine -u root -e docker rm -f kestrune-node'
    $r.Lines[-1] | Should -BeExactly '已卸载（权重卷 kestrune-merrow 保留；彻底清：docker volume rm kestrune-merrow）'
  }
}
