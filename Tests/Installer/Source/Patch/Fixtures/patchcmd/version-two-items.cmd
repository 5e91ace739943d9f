TargetVersion 1.0.0.0
FileVersionLessThan Vantor 1.0.0.0
