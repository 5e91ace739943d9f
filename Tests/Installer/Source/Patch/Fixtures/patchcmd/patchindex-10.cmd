AshPatchIndex 10
