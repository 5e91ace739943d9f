// Ejecting a removable disc through UDisks2 on the system bus.
//
// 1. Manager.ResolveDevice finds the block object of the device path.
// 2. Filesystem.Unmount runs without options, so it is never forced: a
//    volume that a process still uses stays mounted and keeps its data.
// 3. Drive.Eject ejects the block device's drive, once it is unmounted.
// Every call is synchronous. A failure ends the attempt with a log line;
// without a system bus or without UDisks2 one log line says so.
#pragma once

namespace Corvalde::Platform {

// device is a path below /dev ("/dev/sr0", "/dev/sdb1"). True when the
// volume was unmounted and its drive ejected.
bool EjectDiskThroughSystemBus(const char* device);

}  // namespace Corvalde::Platform
