// The component base: an object created with an owner and destroyed by it.
//
// A component registers with its owner when it is constructed. Destroying the
// owner destroys every component it still owns (newest first); destroying a
// component first destroys the components it owns and then removes it from its
// owner's list. Not thread-safe: a component tree belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <velmora/platform/Object.h>

namespace velmora {

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner = nullptr);
    ~TComponent() override;

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const noexcept { return FOwner; }
    std::int32_t ComponentCount() const noexcept { return static_cast<std::int32_t>(FComponents.size()); }
    TComponent* Components(std::int32_t Index) const {
        return FComponents.at(static_cast<std::size_t>(Index));
    }

    const std::string& Name() const noexcept { return FName; }
    void SetName(std::string Value) { FName = std::move(Value); }

    // Destroys the owned components, newest first. An owner that must destroy
    // its components in a particular order (a form hiding its window first)
    // calls this itself before its own destructor ends.
    void DestroyComponents() noexcept;

private:
    void InsertComponent(TComponent* Component);
    void RemoveComponent(TComponent* Component) noexcept;

    TComponent* FOwner;                    // not owned
    std::vector<TComponent*> FComponents;  // owned, in the order of creation
    std::string FName;
};

}  // namespace velmora
