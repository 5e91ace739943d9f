TargetVersion 1.0.0.0
FileVersionEqualTo "$(InstallPath)\Vantor II.app" 2.0.0.0 255.255.255.255
PatchVersion not read
