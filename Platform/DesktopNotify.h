// Notices through the desktop's notification service
// (org.freedesktop.Notifications) on the session bus.
//
// 1. The shared session-bus connection is used, so a call may come from any
//    thread; losing the bus never ends the process.
// 2. Every call has a time-out of 2 s; any error gives false.
// Tests replace both calls with a fake source.
#pragma once

namespace Corvalde::Platform {

struct DesktopNotice {
    const char* appName;
    const char* icon;  // a file:// URI or ""
    const char* summary;
    const char* body;
    const char* category;  // the "category" hint; "" for none
};

// Whether the notification service has an owner on the session bus.
bool IsNotificationServiceRunning();
// Notify with no actions, replacing no notice and the service's own expiry.
bool PostDesktopNotice(const DesktopNotice& notice);

struct DesktopNotifySource {
    bool (*isRunning)();
    bool (*post)(const DesktopNotice& notice);
};
// Null restores the session bus. The source must outlive its installation.
void SetDesktopNotifyForTesting(const DesktopNotifySource* source);

}  // namespace Corvalde::Platform
