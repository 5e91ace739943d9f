PatchIndex 2
