PatchIndex 2
ToolsPatch
IgnoreBackupQpk
FixFonts
Repairlist Support\repair.lst
PatchType RetailToPTR
ProductCode VN
Test
SourceVersion 0.9.0.0
