TargetVersion 1.0.0.0
ProductVersionEqualTo "$(InstallPath)\Vantor II.app" 1.0.0.0 255.255.255.0
