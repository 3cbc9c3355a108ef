# Real Windows runs the installer in Windows PowerShell 5.1, which this suite
# does not have: its syntax tree is searched for what only PowerShell 7 knows.
BeforeAll {
  . (Join-Path $PSScriptRoot 'Sandbox.ps1')
  $lang = [System.Management.Automation.Language.Parser]

  # Parameters that exist only in PowerShell 6 and later.
  $ps7Params = @{
    'Get-Content' = @('AsByteStream'); 'Set-Content' = @('AsByteStream'); 'Add-Content' = @('AsByteStream')
    'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate'); 'ConvertTo-Json' = @('AsArray', 'EscapeHandling')
    'Invoke-WebRequest' = @('SkipCertificateCheck', 'Resume', 'SkipHttpErrorCheck', 'NoProxy', 'Authentication')
    'Invoke-RestMethod' = @('SkipCertificateCheck', 'Resume', 'SkipHttpErrorCheck', 'NoProxy', 'Authentication')
    'Join-Path' = @('AdditionalChildPath'); 'Get-Date' = @('AsUTC', 'UnixTimeSeconds')
    'ForEach-Object' = @('Parallel', 'ThrottleLimit', 'AsJob'); 'Test-Connection' = @('TargetName')
    'Select-String' = @('Raw', 'NoEmphasis'); 'Get-ChildItem' = @('FollowSymlink')
  }
  $ps7Vars = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle')
  $aliases = @{ '%' = 'ForEach-Object'; 'foreach' = 'ForEach-Object'; 'gc' = 'Get-Content'; 'cat' = 'Get-Content'; 'iwr' = 'Invoke-WebRequest'; 'irm' = 'Invoke-RestMethod' }

  function Find-Ps7Only([System.Management.Automation.Language.Ast]$Ast) {
    $found = New-Object System.Collections.Generic.List[string]
    foreach ($n in $Ast.FindAll({ $true }, $true)) {
      $at = "line $($n.Extent.StartLineNumber): $(($n.Extent.Text -split "`n")[0])"
      switch ($n.GetType().Name) {
        'TernaryExpressionAst' { $found.Add("ternary operator, $at") }
        'PipelineChainAst' { $found.Add("&& or || chain, $at") }
        'BinaryExpressionAst' { if ([string]$n.Operator -eq 'QuestionQuestion') { $found.Add("?? operator, $at") } }
        'AssignmentStatementAst' { if ([string]$n.Operator -eq 'QuestionQuestionEquals') { $found.Add("??= operator, $at") } }
        { $_ -in 'MemberExpressionAst', 'InvokeMemberExpressionAst' } {
          if ($n.NullConditional) { $found.Add("?. member access, $at") }
          if ($n.Member.Extent.Text -eq 'ArgumentList') { $found.Add("ProcessStartInfo.ArgumentList (.NET Core), $at") }
        }
        'IndexExpressionAst' { if ($n.NullConditional) { $found.Add("?[] index, $at") } }
        'VariableExpressionAst' { if ($ps7Vars -contains $n.VariablePath.UserPath) { $found.Add("`$$($n.VariablePath.UserPath), $at") } }
        { $_ -in 'ExpandableStringExpressionAst', 'StringConstantExpressionAst' } { if ($n.Extent.Text -match '`u\{') { $found.Add('`u{} escape, ' + $at) } }
        'CommandAst' {
          $name = $n.GetCommandName()
          if ($aliases.ContainsKey([string]$name)) { $name = $aliases[$name] }
          $params = @($n.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] })
          foreach ($p in $params) {
            if ($name -and $ps7Params.ContainsKey($name) -and $ps7Params[$name] -contains $p.ParameterName) {
              $found.Add("-$($p.ParameterName) of $name, $at")
            }
          }
          for ($i = 0; $i -lt $n.CommandElements.Count - 1; $i++) {
            $e = $n.CommandElements[$i]
            if ($e -is [System.Management.Automation.Language.CommandParameterAst] -and $e.ParameterName -eq 'Encoding' -and
              $n.CommandElements[$i + 1].Extent.Text.Trim("'", '"') -match '^utf8(NoBOM|BOM)$') { $found.Add("-Encoding utf8NoBOM/utf8BOM, $at") }
          }
        }
      }
    }
    # A Start-Process -PassThru object reports no exit code in 5.1 unless its
    # handle was taken before the process ended.
    $starts = $Ast.FindAll({ param($a) $a -is [System.Management.Automation.Language.AssignmentStatementAst] -and
        $a.Right.Extent.Text -match '^\s*Start-Process\b' -and $a.Right.Extent.Text -match '-PassThru\b' -and
        $a.Left -is [System.Management.Automation.Language.VariableExpressionAst] }, $true)
    foreach ($s in $starts) {
      $var = $s.Left.VariablePath.UserPath
      $scope = $s.Parent
      while ($scope -and $scope -isnot [System.Management.Automation.Language.ScriptBlockAst]) { $scope = $scope.Parent }
      $uses = @($scope.FindAll({ param($a) $a -is [System.Management.Automation.Language.MemberExpressionAst] -and
            $a.Expression -is [System.Management.Automation.Language.VariableExpressionAst] -and
            $a.Expression.VariablePath.UserPath -eq $var }, $true))
      $handle = @($uses | Where-Object { $_.Member.Extent.Text -eq 'Handle' } | ForEach-Object { $_.Extent.StartOffset })
      foreach ($u in ($uses | Where-Object { $_.Member.Extent.Text -eq 'ExitCode' })) {
        if (-not ($handle | Where-Object { $_ -lt $u.Extent.StartOffset })) {
          $found.Add("ExitCode of a Start-Process -PassThru object without its Handle, line $($u.Extent.StartLineNumber)")
        }
      }
    }
    return $found
  }

  function Find-InText([string]$Code) {
    $errors = $null
    $ast = $lang::ParseInput($Code, [ref]$null, [ref]$errors)
    return @(Find-Ps7Only $ast)
  }
}

Describe 'the installer on Windows PowerShell 5.1' {
  It 'uses no syntax, parameter or variable that only PowerShell 7 has, nor in the keep-alive it writes' {
    $errors = $null
    $ast = $lang::ParseFile((Resolve-Path $KsScript).Path, [ref]$null, [ref]$errors)
    $errors | Should -BeNullOrEmpty
    @(Find-Ps7Only $ast) | Should -BeNullOrEmpty
    # The desktop keep-alive runs in powershell.exe (5.1) at every logon.
    $keep = $ast.Find({ param($a) $a -is [System.Management.Automation.Language.AssignmentStatementAst] -and
        $a.Left.Extent.Text -eq '$KsDesktopKeepalive' }, $true)
    $keep | Should -Not -BeNullOrEmpty
    Find-InText $keep.Right.Expression.Value | Should -BeNullOrEmpty
  }

  It 'finds <case>' -TestCases @(
    @{ case = 'a ternary'; code = '$a = $b ? 1 : 2' }
    @{ case = 'a ?? operator'; code = '$a = $b ?? ''x''' }
    @{ case = 'a ??= assignment'; code = '$a ??= 3' }
    @{ case = 'a ?. member access'; code = '${a}?.Length' }
    @{ case = 'a && chain'; code = 'git status && git log' }
    @{ case = 'a || chain'; code = 'docker info || exit 1' }
    @{ case = 'ForEach-Object -Parallel'; code = '1..3 | ForEach-Object -Parallel { $_ }' }
    @{ case = '% -Parallel'; code = '1..3 | % -Parallel { $_ }' }
    @{ case = 'Get-Content -AsByteStream'; code = 'Get-Content -AsByteStream x.bin' }
    @{ case = 'ConvertFrom-Json -AsHashtable'; code = '$j = $t | ConvertFrom-Json -AsHashtable' }
    @{ case = '-Encoding utf8NoBOM'; code = 'Set-Content -Path x -Value y -Encoding utf8NoBOM' }
    @{ case = '$IsWindows'; code = 'if ($IsWindows) { 1 }' }
    @{ case = 'a `u{} escape'; code = '$s = "a`u{2713}b"' }
    @{ case = 'ProcessStartInfo.ArgumentList'; code = '$psi.ArgumentList.Add(''x'')' }
    @{ case = 'an ExitCode read without the handle'; code = "`$p = Start-Process -FilePath x -NoNewWindow -PassThru`n`$p.WaitForExit()`n`$c = `$p.ExitCode" }
  ) {
    Find-InText $code | Should -Not -BeNullOrEmpty
  }

  It 'accepts the 5.1 forms of the same things' {
    $ok = @(
      '$a = if ($b) { 1 } else { 2 }',
      'if ($null -eq $b) { $a = ''x'' }',
      '1..3 | ForEach-Object { $_ }',
      'Get-Content -Encoding UTF8 -LiteralPath x',
      "`$p = Start-Process -FilePath x -PassThru`n`$null = `$p.Handle`n`$p.WaitForExit()`n`$c = `$p.ExitCode",
      'Start-Process -FilePath x -ArgumentList y -WindowStyle Hidden'
    )
    foreach ($c in $ok) { Find-InText $c | Should -BeNullOrEmpty -Because $c }
  }
}

Describe 'native programs' {
  BeforeAll { . $KsScript }

  It 'report exit status <code> and both outputs for <case>' -TestCases @(
    @{ case = 'success'; script = 'echo out; echo err >&2'; code = 0; limit = 0 }
    @{ case = 'a failure'; script = 'echo out; echo err >&2; exit 20'; code = 20; limit = 0 }
    @{ case = 'a failure within the limit'; script = 'echo out; echo err >&2; exit 3'; code = 3; limit = 20 }
    @{ case = 'a run past the limit'; script = 'echo out; echo err >&2; exec sleep 30'; code = 124; limit = 1 }
  ) {
    $r = Invoke-KsNative 'bash' @('-c', $script) $limit
    $r.Code | Should -Be $code
    $r.Out | Should -Be @('out', 'err')
  }

  It 'pass each argument through intact, quotes and backslashes included' {
    $args7 = @('plain', 'two words', '', '"device=0,1"', 'C:\dir with space\', 'a\"b', 'tail\\')
    $r = Invoke-KsNative 'bash' (@('-c', 'for a in "$@"; do printf "[%s]\n" "$a"; done', 'x') + $args7)
    $r.Out | Should -Be @($args7 | ForEach-Object { "[$_]" })
  }

  It 'report 127 for a program that is not there' {
    (Invoke-KsNative 'no-such-program.exe' @()).Code | Should -Be 127
  }
}
