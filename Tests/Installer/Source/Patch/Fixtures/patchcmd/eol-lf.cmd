PatchIndex 4
PatchVersion 1.2
TargetVersion 1.0.0.0
Language enUS
