patchindex 5
PatchIndex  	4
TargetVersion 1.0.0.0

   PatchVersion indented
