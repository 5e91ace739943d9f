#include "Engine/EngineHooks.h"

namespace Corvalde::Installer {

bool IsUserAdmin() { return true; }

namespace PatchList {
void EmptyHook() {}
}  // namespace PatchList

}  // namespace Corvalde::Installer
