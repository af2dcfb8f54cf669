// TProgress: the marker a worker queues into the result queue once per work
// item it takes (with ReportProgress on), ahead of that item's result.
#pragma once

#include <cstdint>

#include <velmora/platform/Object.h>

namespace velmora {

// Only its type matters: the result drain counts an item done when it meets
// a TProgress (or an object of a class derived from it), and never hands one
// to the results handler.
class TProgress : public TObject {
public:
    std::int32_t Dummy = 0;
};

}  // namespace velmora
