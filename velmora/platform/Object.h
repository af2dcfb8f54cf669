// The root of every object that travels through the pool.
//
// Work items, messages, results, progress markers and parameter objects all
// derive from TObject and are handled as TObject*. Who owns such a pointer at
// each step is stated where it is handed over; TObject itself owns nothing.
#pragma once

namespace velmora {

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;

    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    TObject(TObject&&) = default;
    TObject& operator=(TObject&&) = default;
};

// Clears Ref first and only then destroys the object it held, so that code run
// by the destructor never sees a pointer to a half-destroyed object. Does
// nothing when Ref is already null.
template <typename T>
void FreeAndNil(T*& Ref) noexcept {
    T* Doomed = Ref;
    Ref = nullptr;
    delete Doomed;
}

}  // namespace velmora
