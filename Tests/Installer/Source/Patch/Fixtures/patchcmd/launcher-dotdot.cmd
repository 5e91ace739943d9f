TargetVersion 1.0.0.0
SetLauncher "$(InstallPath)\..\..\bin\sh"
