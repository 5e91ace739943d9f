// Stand-ins for services that other parts of the application provide.
#pragma once

namespace Corvalde::Installer {

// Whether the user may administer the machine: always true here.
bool IsUserAdmin();

namespace PatchList {
// Called once when the built-in conditions are set; does nothing.
void EmptyHook();
}  // namespace PatchList

}  // namespace Corvalde::Installer
