#include "Engine/UninstallInfo.h"

namespace Corvalde::Installer {

// Built on first use, so that static initialisers elsewhere may take them.
UninstallInfo* UninstallInfo::Normal()
{
    static UninstallInfo instance(kNormal);
    return &instance;
}

UninstallInfo* UninstallInfo::Defer()
{
    static UninstallInfo instance(kDefer);
    return &instance;
}

}  // namespace Corvalde::Installer
