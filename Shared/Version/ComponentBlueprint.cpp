/*
 * Copies blueprints and searches their locators for the component they name. Locators are owned
 * through unique_ptr, so a copy clones each one and passes it through AddLocator, which applies
 * the same validity check as the first insertion.
 */
#include "Version/ComponentBlueprint.h"

namespace Corvalde::Version {

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other) : product(other.product), name(other.name)
{
    for (const std::unique_ptr<ComponentLocator>& locator : other.locators) AddLocator(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other)
{
    // Without this check, clearing the locators below would also empty the source of a
    // self-assignment.
    if (this == &other) return *this;
    locators.clear();
    product = other.product;
    name = other.name;
    for (const std::unique_ptr<ComponentLocator>& locator : other.locators) AddLocator(locator->Clone());
    return *this;
}

void ComponentBlueprint::AddLocator(std::unique_ptr<ComponentLocator> locator)
{
    if (locator != nullptr && locator->IsValid()) locators.push_back(std::move(locator));
}

void ComponentBlueprint::AddLocatorFront(std::unique_ptr<ComponentLocator> locator)
{
    if (locator != nullptr && locator->IsValid()) locators.insert(locators.begin(), std::move(locator));
}

bool ComponentBlueprint::FindComponent(std::unique_ptr<Component>& out) const
{
    out.reset();
    for (const std::unique_ptr<ComponentLocator>& locator : locators) {
        std::vector<Component> found;
        if (!locator->DecodeVersion(found)) continue;
        // A place may decode well and still describe other components; the search then goes on
        // with the next locator.
        for (const Component& component : found) {
            if (component.product == product && component.name == name) {
                out = std::make_unique<Component>(component);
                return true;
            }
        }
    }
    return false;
}

}  // namespace Corvalde::Version
