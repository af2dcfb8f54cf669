#include <velmora/platform/Component.h>

#include <algorithm>

namespace velmora {

TComponent::TComponent(TComponent* AOwner) : FOwner(nullptr) {
    if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::DestroyComponents() noexcept {
    // Each destructor removes its component from FComponents, so take the
    // last one out first: the list shrinks by one per step whatever the
    // destructor does.
    while (!FComponents.empty()) {
        TComponent* Newest = FComponents.back();
        FComponents.pop_back();
        Newest->FOwner = nullptr;
        delete Newest;
    }
}

void TComponent::InsertComponent(TComponent* Component) {
    FComponents.push_back(Component);
    Component->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* Component) noexcept {
    const auto Found = std::find(FComponents.begin(), FComponents.end(), Component);
    if (Found != FComponents.end()) FComponents.erase(Found);
    Component->FOwner = nullptr;
}

}  // namespace velmora
