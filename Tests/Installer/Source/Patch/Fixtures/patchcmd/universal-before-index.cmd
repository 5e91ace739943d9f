Universal
PatchIndex 3
TargetVersion 1.0.0.0
