PatchIndex 9
TargetVersion 1.0.0.0
