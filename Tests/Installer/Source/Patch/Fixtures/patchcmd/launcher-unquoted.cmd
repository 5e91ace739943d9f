TargetVersion 1.0.0.0
SetLauncher $(InstallPath)\Vantor II.app
