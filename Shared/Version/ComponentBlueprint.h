// A blueprint names one component (product and name codes) and lists, in
// order, every locator that may find it.
#pragma once

#include <memory>
#include <vector>

#include "Version/ComponentCode.h"
#include "Version/ComponentLocator.h"

namespace Corvalde::Version {

class ComponentBlueprint {
public:
    ComponentBlueprint(ComponentCode product, ComponentCode name) : product(product), name(name) {}
    // Up to six locators; each that is null or not valid is dropped.
    template <class... Locators>
    ComponentBlueprint(ComponentCode product, ComponentCode name, std::unique_ptr<Locators>... locators)
        : product(product), name(name)
    {
        static_assert(sizeof...(Locators) <= 6, "a blueprint is built with at most six locators");
        (AddLocator(std::move(locators)), ...);
    }
    // Copies clone every locator.
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    ComponentBlueprint(ComponentBlueprint&&) noexcept = default;
    ComponentBlueprint& operator=(ComponentBlueprint&&) noexcept = default;
    virtual ~ComponentBlueprint() = default;

    // Kept when not null and valid.
    void AddLocator(std::unique_ptr<ComponentLocator> locator);
    void AddLocatorFront(std::unique_ptr<ComponentLocator> locator);

    // The first component, in locator order and then in the order a place
    // lists them, whose product and name equal the blueprint's. A locator
    // that cannot locate or read its place is passed over. Also known as
    // FindInstalledComponent.
    bool FindComponent(std::unique_ptr<Component>& out) const;

    ComponentCode product;
    ComponentCode name;
    std::vector<std::unique_ptr<ComponentLocator>> locators;
};

// The blueprints of a whole product, as its table builds them.
class ComponentBlueprints {
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
    virtual ~ComponentBlueprints() = default;

    // The product tables (ProductTables.cpp); product A ignores kind.
    static void BuildProductA(int32_t kind, ComponentBlueprints& blueprints);
    static void BuildProductB(int32_t kind, ComponentBlueprints& blueprints);

    std::vector<std::unique_ptr<ComponentBlueprint>> list;
};

}  // namespace Corvalde::Version
