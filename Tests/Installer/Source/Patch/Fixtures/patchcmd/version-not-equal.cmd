TargetVersion 1.0.0.0
FileVersionNotEqualTo "$(InstallPath)\Vantor II.app" 1.0.0.0 0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF
