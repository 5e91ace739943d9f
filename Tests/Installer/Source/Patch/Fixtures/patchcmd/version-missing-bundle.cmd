TargetVersion 1.0.0.0
FileVersionLessThan "$(InstallPath)\Missing.app" 1.0.0.1 255.255.255.255
