TargetVersion 1.0.0.0
SetLauncher "$(InstallPath)\Open Game.app  
