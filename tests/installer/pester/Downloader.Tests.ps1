# The resumable downloader against a loopback HTTPS server of our own, with a
# certificate made for this run and trusted by the stand-in curl only.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
  $srv = Join-Path ([IO.Path]::GetTempPath()) ('ks-https-' + [guid]::NewGuid().ToString('N'))
  $files = Join-Path $srv 'files'
  New-Item -ItemType Directory -Force -Path $files | Out-Null
  $cert = Join-Path $srv 'cert.pem'
  $key = Join-Path $srv 'key.pem'
  & /usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=127.0.0.1' `
    -addext 'subjectAltName=IP:127.0.0.1' -keyout $key -out $cert 2>$null
  $portFile = Join-Path $srv 'port'
  $reqLog = Join-Path $srv 'requests.log'
  $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
  $server = Start-Process -FilePath $python -ArgumentList @((Join-Path $PSScriptRoot 'https_server.py'), $files, $cert, $key, $portFile, $reqLog) -PassThru
  for ($i = 0; $i -lt 100 -and -not (Test-Path $portFile); $i++) { Start-Sleep -Milliseconds 100 }
  $base = "https://127.0.0.1:$(Get-Content $portFile)"

  function New-Payload([string]$Name, [int]$Size) {
    $bytes = New-Object byte[] $Size
    (New-Object Random 42).NextBytes($bytes)
    [IO.File]::WriteAllBytes((Join-Path $files $Name), $bytes)
    return $bytes
  }
  function New-TarGz([string]$Path) {
    $d = Join-Path $srv ('t' + [guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $d | Out-Null
    $b = New-Object byte[] 300000
    (New-Object Random 7).NextBytes($b)
    [IO.File]::WriteAllBytes((Join-Path $d 'layer.bin'), $b)
    & /usr/bin/tar -czf $Path -C $d layer.bin
  }
  function Get-Sha([string]$Path) { (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash }
  function Get-BytesSha([byte[]]$Bytes) {
    [BitConverter]::ToString([Security.Cryptography.SHA256]::Create().ComputeHash($Bytes)).Replace('-', '')
  }
  function Get-Requests { if (Test-Path $reqLog) { return @(Get-Content $reqLog | Where-Object { $_ -like 'GET*' -and $_ -notlike '* bytes=0-0' }) } ; return @() }
  function Invoke-Quiet([scriptblock]$Block) {
    $lines = New-Object System.Collections.Generic.List[string]
    $result = $null
    & $Block 6>&1 | ForEach-Object { if ($_ -is [System.Management.Automation.InformationRecord]) { $lines.Add([string]$_.MessageData) } else { $result = $_ } }
    return [pscustomobject]@{ Result = $result; Text = ($lines -join "`n") }
  }
}

AfterAll {
  if ($server) { Stop-Process -Id $server.Id -Force -ErrorAction SilentlyContinue }
  Remove-Item -LiteralPath $srv -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'the resumable downloader' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $env:KS_TEST_CA = $cert
    Remove-Item $reqLog -Force -ErrorAction SilentlyContinue
    $dest = Join-Path $sb.Root 'pkg.bin'
  }
  AfterEach { Remove-KsSandbox $sb; Remove-Item Env:KS_TEST_CA -ErrorAction SilentlyContinue }

  It 'downloads a file whole, checks its size, and removes the side file' {
    $want = New-Payload 'a.bin' 300000
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/a.bin" -Dest $dest -MinSize 1000 -Attempts 2 }
    $r.Result | Should -BeTrue
    Get-Sha $dest | Should -Be (Get-BytesSha $want)
    Test-Path "$dest.part.json" | Should -BeFalse
    $r.Text | Should -Match '  下载完成：0\.3 MB'
  }

  It 'resumes a leftover whose side file records the same size' {
    $want = New-Payload 'b.bin' 300000
    [IO.File]::WriteAllBytes($dest, $want[0..99999])
    [IO.File]::WriteAllText("$dest.part.json", '{"url":"' + "$base/b.bin" + '","expect":300000}')
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/b.bin" -Dest $dest -MinSize 1000 -Attempts 2 }
    $r.Result | Should -BeTrue
    Get-Sha $dest | Should -Be (Get-BytesSha $want)
    Get-Requests | Should -Be @('GET /b.bin bytes=100000-')
  }

  It 'deletes a leftover whose <case> and fetches it from the start' -TestCases @(
    @{ case = 'side file records another size'; side = '{"url":"x","expect":123456}'; len = 100000; msg = '另一个版本' }
    @{ case = 'side file is missing'; side = $null; len = 100000; msg = '另一个版本' }
    @{ case = 'length is above the expected size'; side = '{"url":"x","expect":300000}'; len = 300001; msg = '比服务器上的还大' }
  ) {
    $want = New-Payload 'c.bin' 300000
    $junk = New-Object byte[] $len
    [IO.File]::WriteAllBytes($dest, $junk)
    if ($side) { [IO.File]::WriteAllText("$dest.part.json", $side) }
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/c.bin" -Dest $dest -MinSize 1000 -Attempts 2 }
    $r.Result | Should -BeTrue
    $r.Text | Should -Match $msg
    Get-Sha $dest | Should -Be (Get-BytesSha $want)
    Get-Requests | Should -Be @('GET /c.bin -')
  }

  It 'distrusts an announced size below the minimum and downloads without it' {
    $want = New-Payload 'd.bin' 300000
    [IO.File]::WriteAllText((Join-Path $files 'd.bin.lie'), '500')
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/d.bin" -Dest $dest -MinSize 200000 -Attempts 2 }
    $r.Text | Should -Match '小于最低 200000 字节，不可信'
    $r.Result | Should -BeTrue
    Get-Sha $dest | Should -Be (Get-BytesSha $want)
  }

  It 'deletes a .tar.gz that does not list and fetches it again' {
    New-TarGz (Join-Path $files 'e.tar.gz')
    $len = (Get-Item (Join-Path $files 'e.tar.gz')).Length
    $bad = New-Object byte[] $len
    [IO.File]::WriteAllBytes((Join-Path $files 'e.tar.gz.first'), $bad)
    $tgz = Join-Path $sb.Root 'pkg.tar.gz'
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/e.tar.gz" -Dest $tgz -MinSize 1000 -Attempts 3 }
    $r.Text | Should -Match '列不出内容'
    $r.Result | Should -BeTrue
    & /usr/bin/tar -tzf $tgz | Should -Be 'layer.bin'
    (Get-Requests).Count | Should -Be 2
  }

  It 'gives up after its attempts, with a line for each interruption' {
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/missing.bin" -Dest $dest -MinSize 1000 -Attempts 2 }
    $r.Result | Should -BeFalse
    $r.Text | Should -Match '下载中断（第 1 次，已有 0 字节）'
    $r.Text | Should -Match '下载中断（第 2 次'
    $r.Text | Should -Match '404'
  }

  It 'checks the certificate: without the test authority nothing is accepted' {
    Remove-Item Env:KS_TEST_CA
    $null = New-Payload 'f.bin' 300000
    $r = Invoke-Quiet { Invoke-KsDownload -Url "$base/f.bin" -Dest $dest -MinSize 1000 -Attempts 1 }
    $r.Result | Should -BeFalse
    $r.Text | Should -Match 'certificate'
  }

  It 'refuses an address that is not https' {
    $r = Invoke-Quiet { Invoke-KsDownload -Url 'http://127.0.0.1:1/x' -Dest $dest -Attempts 1 }
    $r.Result | Should -BeFalse
    Get-KsCalls | Should -BeNullOrEmpty
  }

  It 'prints progress lines in the runner''s "%]" form' {
    Format-KsProgress 31457280 62914560 1024 | Should -BeExactly '  [ 30.0 MB / 60.0 MB  50%]  1024 KB/s  还剩约 30 秒'
    Format-KsProgress 10485760 62914560 100 | Should -BeExactly '  [ 10.0 MB / 60.0 MB  16%]  100 KB/s  还剩约 8 分32 秒'
    Format-KsProgress 5242880 0 250 | Should -BeExactly '  [ 已下载 5.0 MB ]  250 KB/s'
  }
}

Describe 'a download accepted only with its digest and size' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $env:KS_TEST_CA = $cert
    $dest = Join-Path $sb.Root 'wsl.msi'
  }
  AfterEach { Remove-KsSandbox $sb; Remove-Item Env:KS_TEST_CA -ErrorAction SilentlyContinue }

  It 'refuses to download at all while the digest setting is empty' {
    $null = New-Payload 'g.msi' 300000
    $r = Invoke-Quiet { Get-KsVerifiedDownload @("$base/g.msi") $dest '' 0 1000 }
    $r.Result | Should -BeFalse
    Get-KsCalls | Should -BeNullOrEmpty
  }

  It 'keeps the file with the right digest and deletes one with another' {
    $bytes = New-Payload 'h.msi' 300000
    $sha = (Get-FileHash (Join-Path $files 'h.msi') -Algorithm SHA256).Hash
    (Invoke-Quiet { Get-KsVerifiedDownload @("$base/h.msi") $dest $sha 300000 1000 }).Result | Should -BeTrue
    Get-Sha $dest | Should -Be (Get-BytesSha $bytes)
    Remove-Item $dest
    $r = Invoke-Quiet { Get-KsVerifiedDownload @("$base/h.msi") $dest ('0' * 64) 300000 1000 }
    $r.Result | Should -BeFalse
    $r.Text | Should -Match '校验不符'
    Test-Path $dest | Should -BeFalse
  }
}

Describe 'the base system from mirrors that publish their checksum list' {
  BeforeAll {
    # One real archive above the 20 MiB floor, served under three mirror folders.
    $baseName = 'ubuntu-base-24.04.3-base-amd64.tar.gz'
    $layer = Join-Path $srv 'base-layer'
    New-Item -ItemType Directory -Force -Path $layer | Out-Null
    & /usr/bin/head -c 21500000 /dev/urandom > (Join-Path $layer 'rootfs.bin')
    $archive = Join-Path $srv $baseName
    & /usr/bin/tar -czf $archive -C $layer rootfs.bin
    $goodSha = (Get-FileHash -LiteralPath $archive -Algorithm SHA256).Hash.ToLower()
    foreach ($m in 'm1', 'm2', 'm3') {
      New-Item -ItemType Directory -Force -Path (Join-Path $files $m) | Out-Null
      New-Item -ItemType SymbolicLink -Force -Path (Join-Path $files "$m/$baseName") -Target $archive | Out-Null
    }
  }
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $env:KS_TEST_CA = $cert
    Remove-Item $reqLog -Force -ErrorAction SilentlyContinue
    $KsBaseMirrors = @('m1', 'm2', 'm3') | ForEach-Object { "$base/$_/$baseName" }
    $Ks = @{ Work = $sb.Root; Offline = (Join-Path $sb.Pd 'kestrune/offline'); EngineFailure = '' }
  }
  AfterEach {
    Remove-KsSandbox $sb
    Remove-Item Env:KS_TEST_CA -ErrorAction SilentlyContinue
    foreach ($m in 'm1', 'm2', 'm3') { Remove-Item (Join-Path $files "$m/SHA256SUMS") -ErrorAction SilentlyContinue }
  }

  It 'lists <lists>: takes the archive from <from>' -TestCases @(
    @{ lists = 'good, good, good'; from = 'm1'; refused = '' }
    @{ lists = 'wrong digest, good, good'; from = 'm2'; refused = 'm1' }
    @{ lists = 'none, wrong name, good'; from = 'm3'; refused = '' }
  ) {
    $kinds = $lists -split ', '
    for ($i = 0; $i -lt 3; $i++) {
      $line = switch ($kinds[$i]) {
        'good' { "$goodSha *$baseName" }
        'wrong digest' { "$('ab' * 32) *$baseName" }
        'wrong name' { "$goodSha *ubuntu-base-24.04.2-base-amd64.tar.gz" }
        default { $null }
      }
      if ($line) { [IO.File]::WriteAllText((Join-Path $files "m$($i + 1)/SHA256SUMS"), "$('cd' * 32)  other.iso`n$line`n") }
    }
    $r = Invoke-Quiet { Get-KsBaseArchive }
    $r.Result | Should -Be (Join-Path $sb.Root 'ubuntu-base.tar.gz')
    (Get-FileHash -LiteralPath $r.Result -Algorithm SHA256).Hash.ToLower() | Should -Be $goodSha
    $gets = @(Get-Requests | Where-Object { $_ -like "GET /*/$baseName *" } | ForEach-Object { ($_ -split '/')[1] })
    $gets[-1] | Should -Be $from
    # A mirror without a usable list is never downloaded from.
    $gets | Where-Object { $_ -ne $from -and $_ -ne $refused } | Should -BeNullOrEmpty
    if ($refused) { $r.Text | Should -Match ('校验不符.*' + [regex]::Escape("/$refused/")) }
  }

  It 'refuses the download when no mirror publishes a list, and says why' {
    $r = Invoke-Quiet { Get-KsBaseArchive }
    $r.Result | Should -BeNullOrEmpty
    @(Get-Requests | Where-Object { $_ -like "GET /*/$baseName *" }) | Should -BeNullOrEmpty
    @(Get-Requests | Where-Object { $_ -like 'GET /m?/SHA256SUMS *' }).Count | Should -Be 3
    ([regex]::Matches($r.Text, '没有可用的校验值列表')).Count | Should -Be 3
    Test-Path (Join-Path $sb.Root 'ubuntu-base.tar.gz') | Should -BeFalse
  }

  It 'uses a digest built into the release before any list' {
    $KsBaseSha256 = $goodSha
    $KsBaseSize = (Get-Item $archive).Length
    [IO.File]::WriteAllText((Join-Path $files 'm1/SHA256SUMS'), "$('ab' * 32) *$baseName`n")
    (Invoke-Quiet { Get-KsBaseArchive }).Result | Should -Not -BeNullOrEmpty
    @(Get-Requests | Where-Object { $_ -like '*SHA256SUMS*' }) | Should -BeNullOrEmpty
  }

  It 'takes a list only over HTTPS from the file''s own folder' {
    Get-KsPublishedSha256 'http://127.0.0.1:1/m1/x.tar.gz' | Should -BeExactly ''
    [IO.File]::WriteAllText((Join-Path $files 'm2/SHA256SUMS'), "$goodSha *$baseName`n")
    Get-KsPublishedSha256 "$base/m2/$baseName" | Should -Be $goodSha
    Get-KsPublishedSha256 "$base/m1/$baseName" | Should -BeExactly ''
  }
}

Describe 'the WSL runtime package without a built-in digest' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $env:KS_TEST_CA = $cert
    $dest = Join-Path $sb.Root 'wsl.msi'
    $bytes = New-Payload 'rt.msi' 300000
    $sha = (Get-FileHash (Join-Path $files 'rt.msi') -Algorithm SHA256).Hash
  }
  AfterEach { Remove-KsSandbox $sb; Remove-Item Env:KS_TEST_CA -ErrorAction SilentlyContinue }

  It 'with <case>: kept <kept>' -TestCases @(
    @{ case = 'a valid signature of the maker'; status = 'Valid'; subject = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, C=US'; digest = ''; kept = $true }
    @{ case = 'the maker only as organisation'; status = 'Valid'; subject = 'CN=WSL Release, O=Microsoft Corporation, C=US'; digest = ''; kept = $true }
    @{ case = 'a valid signature of someone else'; status = 'Valid'; subject = 'CN=Microsoft Corporation Ltd, O="Microsoft Corporation, Fake", C=US'; digest = ''; kept = $false }
    @{ case = 'a broken signature of the maker'; status = 'HashMismatch'; subject = 'CN=Microsoft Corporation, O=Microsoft Corporation'; digest = ''; kept = $false }
    @{ case = 'no signature'; status = 'NotSigned'; subject = ''; digest = ''; kept = $false }
    @{ case = 'a wrong built-in digest but a valid signature'; status = 'Valid'; subject = 'CN=Microsoft Corporation'; digest = ('0' * 64); kept = $true }
    @{ case = 'a wrong built-in digest and no signature'; status = 'NotSigned'; subject = ''; digest = ('0' * 64); kept = $false }
  ) {
    Mock Get-KsSignature { @{ Status = $status; Subject = $subject } }
    $size = 0
    if ($digest) { $size = 300000 }
    $r = Invoke-Quiet { Get-KsVerifiedDownload -Urls @("$base/rt.msi") -Dest $dest -Sha256 $digest -Size $size -MinSize 1000 -Signer $KsWslRuntimeSigner }
    $r.Result | Should -Be $kept
    Test-Path $dest | Should -Be $kept
    Should -Invoke Get-KsSignature -Times 1 -Exactly
  }

  It 'does not ask for a signature when the built-in digest matches' {
    $r = Invoke-Quiet { Get-KsVerifiedDownload -Urls @("$base/rt.msi") -Dest $dest -Sha256 $sha -Size 300000 -MinSize 1000 -Signer $KsWslRuntimeSigner }
    $r.Result | Should -BeTrue
    Should -Invoke Get-KsSignature -Times 0 -Exactly
  }
}
