// TWorkError: a worker error on its way to the owner's error handler.
//
// Queued by a worker into the result queue, right behind the item's marker
// and in the same locked step, when the worker callback threw and the pool
// has an error handler. The result drain hands its contents to the handler;
// it is never shown to the results handler.
#pragma once

#include <exception>
#include <utility>

#include <velmora/platform/Object.h>

namespace velmora {

class TWorkError final : public TObject {
public:
    TWorkError(std::exception_ptr AError, TObject* AData, bool AOwnsData) noexcept
        : Data(AData), OwnsData(AOwnsData) {
        Error = std::move(AError);
    }
    // Frees Data when it still holds an item it owns.
    ~TWorkError() override {
        if (OwnsData) delete Data;
    }
    TWorkError(const TWorkError&) = delete;
    TWorkError& operator=(const TWorkError&) = delete;

    std::exception_ptr Error;
    TObject* Data;  // the work item as the callback left it
    bool OwnsData;  // the pool owned the item (AutoFreeData)
    // The item's result is queued right behind this error, in the same
    // locked step: a bounded drain hands it out with the error.
    bool ResultFollows = false;
};

}  // namespace velmora
