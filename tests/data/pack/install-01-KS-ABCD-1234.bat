@echo off
setlocal EnableExtensions
chcp 936 >nul 2>&1
title Kestrune install KS-ABCD-1234
rem ---- 1) copy the whole pack to local disk, then elevate --------------
rem  The batch may live on a mapped USB/network drive; after UAC the new
rem  process cannot see those drive letters. Copy first, run from C:
set "SRC=%~dp0"
rem  A folder of this user alone (other users may write into ProgramData).
set "DST=%LOCALAPPDATA%\kestrune-pack"
set "BIN=%ProgramFiles%\Kestrune"
if /i "%SRC%"=="%BIN%\" goto :run
if /i "%SRC%"=="%DST%\" goto :stage
echo Preparing...
if not exist "%DST%" md "%DST%" >nul 2>&1
copy /y "%SRC%kestrune-agent.exe" "%DST%\kestrune-agent.exe" >nul 2>&1
if not exist "%DST%\kestrune-agent.exe" (
  echo [ERROR] Cannot copy kestrune-agent.exe to %DST%
  echo         Run this batch as Administrator, or copy the pack to C: first.
  goto :fail
)
copy /y "%~f0" "%DST%\run.bat" >nul 2>&1
rem  NOTE: this instance has NO admin: keep the console OPEN so the user sees the
rem     request. The elevated copy is the one that prints [OK]/[FAILED].
echo Requesting administrator rights...
echo A "User Account Control" window will pop up - click Yes.
powershell -NoProfile -Command "Start-Process -FilePath '%DST:'=''%\run.bat' -Verb RunAs"
if errorlevel 1 (
  echo.
  echo [FAILED] Elevation refused or cancelled. Re-run this file and click Yes.
  echo          Nothing was installed.
  pause >nul
)
exit /b 0

:stage
rem  Elevated, but still in a folder this user can write: the program and this
rem  file go where only administrators can write, and the run goes on from that
rem  copy (cmd reads a batch file as it runs: nothing more is read from here).
net session >nul 2>&1
if errorlevel 1 goto :run
if not exist "%BIN%" md "%BIN%" >nul 2>&1
copy /y "%~dp0kestrune-agent.exe" "%BIN%\kestrune-agent.exe" >nul 2>&1
if errorlevel 1 goto :nocopy
copy /y "%~f0" "%BIN%\run.bat" >nul 2>&1
if errorlevel 1 goto :nocopy
"%BIN%\run.bat"

:run
rem ---- 2) must be admin (WSL / Docker / ProgramData) -------------------
net session >nul 2>&1
if errorlevel 1 (
  echo [FAILED] Administrator rights are required.
  echo          Right-click this file - Run as administrator.
  pause >nul
  exit /b 1
)
cd /d "%~dp0"
echo.
echo   Kestrune - one click install
echo   claim code: KS-ABCD-1234
echo.
rem ---- 3) install ----------------------------------------------------
rem  Progress prints live in this window; a copy goes to %ProgramData%\kestrune\install.log
rem  Keep every line ASCII: this file runs under chcp 936, UTF-8 Chinese turns to garbage.
echo  Installing now - progress appears below (10-20 min is normal)...
echo.
set KESTRUNE_CLAIM_CODE=KS-ABCD-1234
"%BIN%\kestrune-agent.exe" install
set "RC=%ERRORLEVEL%"
echo.
if "%RC%"=="0" (
  echo [OK] Install finished. The node will show up in the client shortly.
) else if "%RC%"=="3" (
  echo [WAIT] Windows needs ONE RESTART. Restart, then run this batch again.
  echo        The claim code is still valid on this machine.
) else (
  echo [FAILED] exit code %RC%
  echo   Full log: %ProgramData%\kestrune\install.log
  echo   Send that file to support. The claim code is NOT consumed on failure.
)
echo.
echo Press any key to close...
pause >nul
exit /b %RC%

:nocopy
echo [FAILED] Cannot copy kestrune-agent.exe to %BIN%
:fail
echo.
echo Press any key to close...
pause >nul
exit /b 1
