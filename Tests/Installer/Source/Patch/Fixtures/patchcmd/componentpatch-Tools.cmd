ComponentPatch Tools
PatchIndex 2
