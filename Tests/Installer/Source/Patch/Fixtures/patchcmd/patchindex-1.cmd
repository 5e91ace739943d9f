TargetVersion 1.0.0.0
PatchIndex 1
PatchVersion not read
