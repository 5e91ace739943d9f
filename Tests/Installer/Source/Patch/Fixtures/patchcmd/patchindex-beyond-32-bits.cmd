PatchIndex 4294967298
TargetVersion 1.0.0.0
