# Reference logs: what the real script prints for its main outcomes, kept in
# tests/data/installer-out/windows/ for the runner's own tests. A run that
# no longer prints its file fails here; KESTRUNE_UPDATE_LOGS=1 rewrites them.
BeforeDiscovery {
  $cases = @(
    @{ file = 'windows-success.log'; code = 0; setup = { } }
    @{ file = 'windows-fresh-engine.log'; code = 0; setup = {
        Remove-Item (Join-Path $env:KS_FX 'distro')
        $o = Join-Path $env:KS_PD 'kestrune/offline'
        New-Item -ItemType Directory -Force -Path $o | Out-Null
        $f = [IO.File]::Create((Join-Path $o 'ubuntu-base.tar.gz')); $f.SetLength(25MB); $f.Close()
        Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 96.2 }, @{ Name = 'D:'; FreeGiB = 812.7 } }
      } }
    @{ file = 'windows-env-only.log'; code = 0; setup = {
        Set-KsFixture 'nvidia-smi' 'NVIDIA GeForce GTX 1660, 6144'
        Mock Get-KsMemoryGiB { 31.9 }
      } }
    @{ file = 'windows-need-admin.log'; code = 4; setup = { Mock Test-KsAdmin { $false } } }
    @{ file = 'windows-reboot.log'; code = 3; setup = {
        Remove-Item (Join-Path $env:KS_FX 'distro')
        Mock Test-KsFeatureEnabled { param($Feature) $Feature -ne 'VirtualMachinePlatform' }
      } }
    @{ file = 'windows-check-failed.log'; code = 1; setup = {
        Mock Get-KsOsInfo { @{ Build = 22631; Caption = 'Microsoft Windows 11 专业版' } }
        Mock Get-KsFixedDrives { @{ Name = 'C:'; FreeGiB = 7.3 } }
      } }
    @{ file = 'windows-wsl-runtime-failed.log'; code = 1; setup = {
        Remove-Item (Join-Path $env:KS_FX 'distro')
        Set-KsFixture 'wsl.status' 'The Windows Subsystem for Linux is not installed. You can install by running wsl.exe --install.'
        Set-KsFixture 'wsl.status.code' '1'
        Set-KsFixture 'wsl.install.fails'
      } }
    @{ file = 'windows-base-download-refused.log'; code = 1; setup = { Remove-Item (Join-Path $env:KS_FX 'distro') } }
    @{ file = 'windows-virt-import-failed.log'; code = 1; setup = {
        Remove-Item (Join-Path $env:KS_FX 'distro')
        $o = Join-Path $env:KS_PD 'kestrune/offline'
        New-Item -ItemType Directory -Force -Path $o | Out-Null
        $f = [IO.File]::Create((Join-Path $o 'ubuntu-base.tar.gz')); $f.SetLength(25MB); $f.Close()
        Set-KsFixture 'import.fail' 'Please enable the Virtual Machine Platform Windows feature and ensure virtualization is enabled in the BIOS. Error code: Wsl/Service/RegisterDistro/CreateVm/HCS/HCS_E_HYPERV_NOT_INSTALLED'
      } }
    @{ file = 'windows-image-download-failed.log'; code = 1; setup = {
        Remove-Item (Join-Path $env:KS_FX 'images/kestrune-node:latest')
        # Every source refuses at once: nothing leaves this machine.
        $KsDownloadBase = 'https://127.0.0.1:9'
        $CenterOverride = '127.0.0.1:9'
      } }
    @{ file = 'windows-image-tag-mismatch.log'; code = 1; setup = {
        Remove-Item (Join-Path $env:KS_FX 'images/kestrune-node:latest')
        Set-KsFixture 'load.tag' 'other/node:1.2'
        $pkg = Join-Path $env:KS_PD 'kestrune/kestrune-node.tar.gz'
        New-Item -ItemType Directory -Force -Path (Split-Path $pkg) | Out-Null
        $f = [IO.File]::Create($pkg); $f.SetLength(61MB); $f.Close()
        Mock Invoke-KsDownload { $true }
      } }
    @{ file = 'windows-gpu-missing.log'; code = 1; setup = {
        Remove-KsStandin 'nvidia-smi'
        Mock Get-KsVideoControllers { @{ Name = 'NVIDIA GeForce RTX 4090'; MemGiB = 24 } }
      } }
    @{ file = 'windows-gpu-runtime-failed.log'; code = 1; setup = {
        Remove-Item (Join-Path $env:KS_FX 'nvidia-runtime')
        Set-KsFixture 'toolkit.fails'
      } }
    @{ file = 'windows-tunnel-token-mismatch.log'; code = 0; setup = {
        Set-KsFixture 'logs' "frpc login to server failed: token in login doesn't match token from configuration`n"
      } }
    @{ file = 'windows-uninstall.log'; code = 0; params = @{ Uninstall = $true }; setup = { } }
  )
}

BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
  $logDir = Join-Path $PSScriptRoot '../../data/installer-out/windows'
  # The sandbox's folders as the Windows paths they stand for.
  function ConvertTo-WindowsLog([string]$Text, $Sb) {
    $t = [regex]::Replace($Text, [regex]::Escape($Sb.Pd) + '([^\s（）]*)', { 'C:\ProgramData' + $args[0].Groups[1].Value.Replace('/', '\') })
    $t = [regex]::Replace($t, [regex]::Escape($Sb.Home) + '([^\s（）]*)', { 'C:\Users\kestrune' + $args[0].Groups[1].Value.Replace('/', '\') })
    return [regex]::Replace($t, 'after \d+ ms', 'after 0 ms')
  }
}

Describe 'the reference logs' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    Set-KsFixture 'distro'
    Set-KsFixture 'images/kestrune-node:latest'
    Set-KsFixture 'nvidia-runtime'
    Set-KsFixture 'logs' "frpc start proxy success`nloading Qwen3 IQ2_XS.gguf`nproxy ready on 1930`n"
    Add-KsStandin 'nvidia-smi'
    $CenterOverride = ''
  }
  AfterEach { Remove-KsSandbox $sb }

  It '<file> is what the script prints' -TestCases $cases {
    . $setup
    $p = $params
    if (-not $p) {
      $extra = @{}
      if ($CenterOverride) { $extra = @{ KESTRUNE_CENTER_HOST = $CenterOverride; KESTRUNE_API = "https://$CenterOverride" } }
      $p = @{ CredsFile = (New-KsCredsFile $sb.Root $extra) }
    }
    $r = Invoke-KsInstall $p
    $r.Code | Should -Be $code
    $text = ConvertTo-WindowsLog $r.Text $sb
    $text | Should -Not -Match ([regex]::Escape($KsSecretKey) + '|' + [regex]::Escape($KsSecretToken))
    $path = Join-Path $logDir $file
    if ($env:KESTRUNE_UPDATE_LOGS -eq '1') { [IO.File]::WriteAllText($path, $text, (New-Object System.Text.UTF8Encoding $false)) }
    [IO.File]::ReadAllText($path) | Should -BeExactly $text
  }
}
