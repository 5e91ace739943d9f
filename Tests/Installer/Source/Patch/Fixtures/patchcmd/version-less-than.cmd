TargetVersion 1.0.0.0
FileVersionLessThan "$(InstallPath)\Vantor II.app" 1.0.0.1 0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF
