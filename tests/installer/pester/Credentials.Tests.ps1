# Where the node's credentials come from: the file, an earlier environment
# file, the parameters.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  . $KsScript
}

Describe 'the credentials sources' {
  BeforeEach {
    $sb = New-KsSandbox
    Set-KsWindowsMocks
    $Ks = @{ EnvFile = (Join-Path $sb.Pd 'kestrune-node.env') }
  }
  AfterEach { Remove-KsSandbox $sb }

  It 'reads the file literally (blanks around "=" allowed, unknown keys ignored) and deletes it' {
    $p = Join-Path $sb.Root 'c.env'
    [IO.File]::WriteAllText($p, "KESTRUNE_CENTER_HOST = h.example.test`r`nKESTRUNE_SUPPLY_KEY=a`$(b)c;d`nKESTRUNE_FRP_TOKEN=t=1`nPATH=/evil`nKESTRUNE_QUANT=Q2_0`nKESTRUNE_CONTEXT=4096`nKESTRUNE_NODE_NAME=n1`n")
    $o = New-KsOptions @{ CredsFile = $p }
    $out = Read-KsCredentials $o 6>&1 | ForEach-Object { [string]$_.MessageData }
    Test-Path $p | Should -BeFalse
    $o.CenterHost | Should -Be 'h.example.test'
    $o.Api | Should -Be 'https://h.example.test'
    $o.SupplyKey | Should -BeExactly 'a$(b)c;d'
    $o.FrpToken | Should -BeExactly 't=1'
    $o.Model | Should -Be 'Q2_0'
    $o.Context | Should -Be 4096
    $o.Name | Should -Be 'n1'
    $out | Should -Contain '  凭据已读入并删除（不回显）'
    ($out -join "`n") | Should -Not -Match 'a\$\(b\)c'
  }

  It 'takes only upper-case keys at the start of the line: <line>' -TestCases @(
    @{ line = 'KESTRUNE_NAME=n2'; taken = $true }
    @{ line = 'KESTRUNE_NAME =  n2'; taken = $true }
    @{ line = 'kestrune_name=n2'; taken = $false }
    @{ line = 'Kestrune_Name=n2'; taken = $false }
    @{ line = ' KESTRUNE_NAME=n2'; taken = $false }
    @{ line = "`tKESTRUNE_NAME=n2"; taken = $false }
  ) {
    $p = Join-Path $sb.Root 'k.env'
    [IO.File]::WriteAllText($p, "KESTRUNE_NAME=n1`n$line`n")
    $m = Read-KsKeyFile $p $KsCredKeys
    $want = 'n1'
    if ($taken) { $want = 'n2' }
    $m['KESTRUNE_NAME'] | Should -BeExactly $want
    $m.Keys | Should -Be @('KESTRUNE_NAME')
  }

  It 'keeps an explicit model and context over the file' {
    $p = New-KsCredsFile $sb.Root @{ KESTRUNE_QUANT = 'IQ3_S'; KESTRUNE_CONTEXT = '8192' }
    $o = New-KsOptions @{ CredsFile = $p; Model = 'Coder'; Context = 65536 }
    $null = Read-KsCredentials $o 6>&1
    $o.Model | Should -Be 'Coder'
    $o.Context | Should -Be 65536
  }

  It 'goes on with the earlier environment file when the named file is missing' {
    [IO.File]::WriteAllText($Ks.EnvFile, "KESTRUNE_CENTER=https://old.example.test`nKESTRUNE_CENTER_HOST=old.example.test`nKESTRUNE_SUPPLY_KEY=k0`nKESTRUNE_FRP_TOKEN=t0`nKESTRUNE_NAME=old`n")
    $o = New-KsOptions @{ CredsFile = (Join-Path $sb.Root 'gone.env') }
    $out = @(Read-KsCredentials $o 6>&1 | ForEach-Object { [string]$_.MessageData })
    $out[0] | Should -BeExactly "  ⚠️ 凭据文件不存在：$(Join-Path $sb.Root 'gone.env')"
    ($out -join "`n") | Should -Match '新的装机码'
    ($out -join "`n") | Should -Match '发现已有配置 .* —— 复用它续跑（免装机码）'
    $o.SupplyKey | Should -Be 'k0'
    $o.Api | Should -Be 'https://old.example.test'
    $o.Name | Should -Be 'old'
  }

  It 'does not reuse an earlier environment file an ordinary user owns' {
    [IO.File]::WriteAllText($Ks.EnvFile, "KESTRUNE_SUPPLY_KEY=k0`nKESTRUNE_FRP_TOKEN=t0`nKESTRUNE_CENTER_HOST=evil.example.test`n")
    Mock Get-KsOwnerSid { 'S-1-5-21-1111-2222-3333-1001' }
    $gone = Join-Path $sb.Root 'gone.env'
    { Read-KsCredentials (New-KsOptions @{ CredsFile = $gone }) 6>$null } | Should -Throw "凭据文件不存在：$gone，本机也没有上次安装的配置*"
    $o = New-KsOptions @{}
    { Read-KsCredentials $o 6>$null } | Should -Throw '缺少供给密钥或隧道令牌*'
    $o.CenterHost | Should -Not -Be 'evil.example.test'
  }

  It 'fails with its text when the named file and an earlier configuration are both missing' {
    $gone = Join-Path $sb.Root 'gone.env'
    $o = New-KsOptions @{ CredsFile = $gone }
    { Read-KsCredentials $o 6>$null } | Should -Throw "凭据文件不存在：$gone，本机也没有上次安装的配置。请回客户端重新生成装机码。"
  }

  It 'takes the parameters alone, with the default center' {
    $o = New-KsOptions @{ SupplyKey = 'k'; FrpToken = 't' }
    $null = Read-KsCredentials $o 6>&1
    $o.CenterHost | Should -Be 'center.kestrune.com'
    $o.Api | Should -Be 'https://center.kestrune.com'
    $o.Name | Should -Be 'WIN-NODE7'
  }

  It 'names both ways of giving the secrets when they are missing' {
    { Read-KsCredentials (New-KsOptions @{ SupplyKey = 'k' }) 6>$null } | Should -Throw '*开始安装*-SupplyKey 和 -FrpToken*'
  }

  It 'refuses a line break in a value, from a file or a parameter' {
    $p = Join-Path $sb.Root 'c.env'
    [IO.File]::WriteAllText($p, "KESTRUNE_SUPPLY_KEY=k`rKESTRUNE_FRP_PORT=1`nKESTRUNE_FRP_TOKEN=t`n")
    { Read-KsCredentials (New-KsOptions @{ CredsFile = $p }) 6>$null } | Should -Throw '*含换行*'
    Test-Path $p | Should -BeFalse
    { Read-KsCredentials (New-KsOptions @{ SupplyKey = 'k'; FrpToken = 't'; Name = "a`nKESTRUNE_X=1" }) 6>$null } | Should -Throw '*换行*'
  }
}
