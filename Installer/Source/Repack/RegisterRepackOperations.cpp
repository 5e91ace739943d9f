#include "Repack/RegisterRepackOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "Platform/ResourceFork.h"
#include "Repack/CloseRepackTarget.h"
#include "Repack/OpenRepackTarget.h"
#include "Repack/Repack.h"

namespace Corvalde::Installer {

void RegisterRepackOperations()
{
    // The fork target writes resource forks through the file stack.
    Platform::ResourceFork::Install();
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("OpenRepackTarget", CreateWithAttributes<OpenRepackTarget>, nullptr);
    OperationRegistry::RegisterClass("CloseRepackTarget", nullptr, CreateClosing<CloseRepackTarget>);
    // The parser builds its copy, extract and move elements on this class too.
    OperationRegistry::RegisterClass("Repack", Repack::Create, nullptr);
}

}  // namespace Corvalde::Installer
