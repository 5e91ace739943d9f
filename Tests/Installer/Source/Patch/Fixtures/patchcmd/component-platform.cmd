TargetVersion 1.0.0.0
ComponentVersionEqualTo "VN.{Platform}" 1.0.2.16755
ComponentVersionLessThan VN.1Plr 16756
ComponentVersionNotEqualTo Nope.Mac 1
