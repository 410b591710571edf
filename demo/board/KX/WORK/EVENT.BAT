@ECHO OFF
REM Nightly maintenance event
KXPACK MSGS.DAT
