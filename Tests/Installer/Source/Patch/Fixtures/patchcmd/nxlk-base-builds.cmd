Component nxlk-base
SourceBaseBuildNumber 16000
DestBaseBuildNumber 16755
TargetVersion 1.0.0.0
