#! archive
PatchIndex 5
TargetVersion 1.0.0.0
PatchVersion 1.0.5
