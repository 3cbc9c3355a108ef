# The pre-install check table and the model tier it picks.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
  function New-Facts([hashtable]$Over = @{}) {
    $f = @{ Build = 22631; Caption = 'Windows 11'; MemGiB = 64.0; GpuName = 'NVIDIA RTX 4090'; GpuGiB = 24.0
      HasWsl = $true; WslTrial = ''; FirmwareVirt = $false; CFreeGiB = 300.0; MaxFreeGiB = 300.0
      DistroDrive = 'C:'; DistroFreeGiB = 0 }
    foreach ($k in $Over.Keys) { $f[$k] = $Over[$k] }
    return $f
  }
}

Describe 'the tier choice' {
  It 'picks <want> for <gpu> GiB graphics, <mem> GiB memory, <disk> GiB disk' -TestCases @(
    @{ gpu = 24; mem = 64; disk = 300; want = 'IQ3_S' }
    @{ gpu = 12; mem = 55; disk = 86; want = 'IQ3_XXS' }
    @{ gpu = 12; mem = 46; disk = 80; want = 'IQ2_XS' }
    @{ gpu = 12; mem = 44; disk = 80; want = 'Q2_0' }
    # Coder7B (rank 5) is preferred to Coder (rank 6) whenever both fit.
    @{ gpu = 12; mem = 32; disk = 200; want = 'Coder7B' }
    @{ gpu = 8; mem = 15.5; disk = 20; want = 'Coder7B' }
    @{ gpu = 7.9; mem = 64; disk = 300; want = $null }
    @{ gpu = 24; mem = 15.4; disk = 300; want = $null }
    @{ gpu = 24; mem = 64; disk = 19; want = $null }
  ) {
    Select-KsTier $gpu $mem $disk | Should -Be $want
  }
}

Describe 'the check rows' {
  BeforeEach { $Ks = @{ TierFits = $false } }

  It 'marks <item> as <state> for <case>' -TestCases @(
    @{ case = 'build 19041'; over = @{ Build = 19041 }; item = '操作系统'; state = 'ok'; detail = 'build 19041' }
    @{ case = 'build 19040'; over = @{ Build = 19040 }; item = '操作系统'; state = 'fail'; detail = '太旧' }
    @{ case = 'a Hyper-V error'; over = @{ WslTrial = 'Please enable the Virtual Machine Platform Windows feature and ensure virtualization is enabled in the BIOS. HCS_E_HYPERV_NOT_INSTALLED' }; item = '硬件虚拟化'; state = 'fail'; detail = '虚拟化不可用（云主机未开嵌套虚拟化，或 BIOS 没开）' }
    @{ case = 'the Virtual Machine Platform off'; over = @{ FirmwareVirt = $true; WslTrial = 'Please enable the Virtual Machine Platform Windows feature and ensure virtualization is enabled in the BIOS.' }; item = '硬件虚拟化'; state = 'warn'; detail = '虚拟机平台功能还没打开' }
    @{ case = 'the Virtual Machine Platform off, no firmware virtualization'; over = @{ FirmwareVirt = $false; WslTrial = '请启用“虚拟机平台”可选组件，并确保在 BIOS 中启用虚拟化。' }; item = '硬件虚拟化'; state = 'fail'; detail = '虚拟化不可用' }
    @{ case = 'a quiet trial'; over = @{ WslTrial = 'Default Version: 2' }; item = '硬件虚拟化'; state = 'ok'; detail = '看起来已启用' }
    @{ case = 'no wsl.exe, firmware says on'; over = @{ HasWsl = $false; FirmwareVirt = $true }; item = '硬件虚拟化'; state = 'ok'; detail = '' }
    @{ case = 'no wsl.exe, firmware says off'; over = @{ HasWsl = $false; FirmwareVirt = $false }; item = '硬件虚拟化'; state = 'fail'; detail = '' }
    @{ case = '44 GiB'; over = @{ MemGiB = 44.0 }; item = '内存'; state = 'ok'; detail = '44GB' }
    @{ case = '16 GiB'; over = @{ MemGiB = 16.0 }; item = '内存'; state = 'warn'; detail = '装环境够，跑模型不够' }
    @{ case = '15.9 GiB'; over = @{ MemGiB = 15.9 }; item = '内存'; state = 'warn'; detail = '偏小' }
    @{ case = '12 GiB card'; over = @{ GpuGiB = 12.0 }; item = '显卡'; state = 'ok'; detail = '12GB' }
    @{ case = '10 GiB card'; over = @{ GpuGiB = 10.0 }; item = '显卡'; state = 'warn'; detail = '最低档' }
    @{ case = 'no card'; over = @{ GpuName = ''; GpuGiB = 0 }; item = '显卡'; state = 'warn'; detail = '没有检测到 NVIDIA 显卡' }
    @{ case = 'C: with 12 GiB'; over = @{ CFreeGiB = 12.0 }; item = 'C 盘空间'; state = 'ok'; detail = '' }
    @{ case = 'C: with 11.5 GiB'; over = @{ CFreeGiB = 11.5 }; item = 'C 盘空间'; state = 'fail'; detail = '不够 12GB' }
    @{ case = 'the engine on D:, C: with 4 GiB'; over = @{ CFreeGiB = 4.0; DistroDrive = 'D:'; DistroFreeGiB = 500 }; item = 'C 盘空间'; state = 'ok'; detail = '需要 4GB' }
    @{ case = 'the engine on D:'; over = @{ DistroDrive = 'D:'; DistroFreeGiB = 500 }; item = '引擎落地盘'; state = 'ok'; detail = 'D: 剩 500GB' }
    @{ case = 'no tier fits'; over = @{ GpuGiB = 6.0 }; item = '运行档位'; state = 'warn'; detail = '没有匹配的档位' }
  ) {
    $o = New-KsOptions @{}
    $rows = Get-KsCheckRows $o (New-Facts $over)
    $row = $rows | Where-Object { $_.Item -eq $item }
    $row | Should -Not -BeNullOrEmpty
    $row.State | Should -Be $state
    $row.Detail | Should -Match ([regex]::Escape($detail))
  }

  It 'has no engine disk row while the engine stays on C:' {
    (Get-KsCheckRows (New-KsOptions @{}) (New-Facts)).Item | Should -Not -Contain '引擎落地盘'
  }

  It 'sets the model to the fitting tier unless it was given, and skips the tier row with EnvOnly' {
    $o = New-KsOptions @{}
    $null = Get-KsCheckRows $o (New-Facts @{ MemGiB = 32.0 })
    $o.Model | Should -Be 'Coder7B'
    $given = New-KsOptions @{ Model = 'Q2_0' }
    $null = Get-KsCheckRows $given (New-Facts @{ MemGiB = 32.0 })
    $given.Model | Should -Be 'Q2_0'
    $env = New-KsOptions @{ EnvOnly = $true }
    ((Get-KsCheckRows $env (New-Facts)) | Where-Object { $_.Item -eq '运行档位' }).State | Should -Be 'skip'
  }
}

Describe 'the printed table' {
  It 'prints marks, items padded to 12 characters, details and advice between two rules' {
    $rows = @(
      (New-KsRow '操作系统' ok 'Windows 11（build 22631）'),
      (New-KsRow '内存' warn '16GB（装环境够，跑模型不够）'),
      (New-KsRow 'C 盘空间' fail '剩 3GB，不够 12GB' '再腾出约 9GB'),
      (New-KsRow '运行档位' skip '只装环境（-EnvOnly）')
    )
    $lines = @(Format-KsCheckTable $rows 6>&1 | ForEach-Object { [string]$_.MessageData })
    $rule = '  ' + ('-' * 56)
    $lines | Should -Be @(
      '  装机前检查', $rule,
      '  [OK]   操作系统        Windows 11（build 22631）',
      '  [注意] 内存          16GB（装环境够，跑模型不够）',
      '  [失败] C 盘空间       剩 3GB，不够 12GB',
      '         → 再腾出约 9GB',
      '         运行档位        只装环境（-EnvOnly）',
      $rule)
  }

  It 'colours rows green, yellow, red and grey' {
    $rows = @((New-KsRow a ok x), (New-KsRow b warn x), (New-KsRow c fail x), (New-KsRow d skip x))
    $colours = @(Format-KsCheckTable $rows 6>&1 | Select-Object -Skip 2 -First 4 | ForEach-Object { [string]$_.MessageData.ForegroundColor })
    $colours | Should -Be @('Green', 'Yellow', 'Red', 'DarkGray')
  }
}

Describe 'a failed check' {
  BeforeEach { $sb = New-KsSandbox; Set-KsWindowsMocks }
  AfterEach { Remove-KsSandbox $sb }

  It 'ends the run before any change, listing the failed rows and the closing text' {
    Mock Get-KsOsInfo { @{ Build = 18363; Caption = 'Microsoft Windows 10 专业版' } }
    Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 8.0 } }
    $r = Invoke-KsInstall @{ SupplyKey = 'k'; FrpToken = 't' }
    $r.Code | Should -Be 1
    $i = [array]::IndexOf($r.Lines, '错误：这台机器现在装不了，检查没通过：')
    $i | Should -BeGreaterThan 0
    $r.Lines[($i + 1)..($r.Lines.Count - 1)] | Should -Be @(
      '  · 操作系统：Microsoft Windows 10 专业版（build 18363）太旧',
      '    → 升级到 Windows 10 2004（build 19041）或更新的版本',
      '  · C 盘空间：剩 8GB，不够 12GB',
      '    → 再腾出约 4GB：关掉休眠（powercfg /h off）、清理临时文件夹',
      '处理完之后，回到 Kestrune 客户端再点「开始安装」，什么都不用另外装。')
    @(Get-KsCalls) -match '--import|docker run' | Should -BeNullOrEmpty
  }
}
