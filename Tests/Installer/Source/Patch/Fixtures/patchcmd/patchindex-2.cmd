PatchIndex 2
TargetVersion 1.0.0.0
