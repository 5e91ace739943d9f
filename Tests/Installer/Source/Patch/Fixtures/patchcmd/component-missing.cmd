TargetVersion 1.0.0.0
ComponentVersionEqualTo Nope.Mac 1
