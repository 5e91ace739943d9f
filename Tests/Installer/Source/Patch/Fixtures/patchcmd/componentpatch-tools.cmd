ComponentPatch tools
PatchIndex 2
