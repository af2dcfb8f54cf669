// A drain's handler may destroy the pool or replace itself while it runs: the
// code it is running (its closure, with everything it captured) stays alive
// until it returns, and the next object goes to the handler in place then.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include <velmora/pool/internal/WorkError.h>
#include "DrainKinds.h"

namespace velmora {
namespace {

using test::IDOf;
using test::TCounted;

// Captured by value in a handler: raises the test's flag when the closure
// that holds it is destroyed. A handler copies the flag's address to its own
// stack first, so it can still look after its closure might be gone.
class TClosureMark {
public:
    explicit TClosureMark(bool& AGone) : Gone(&AGone) {}
    TClosureMark(const TClosureMark& Other) : Gone(Other.Gone) {}
    TClosureMark& operator=(const TClosureMark&) = delete;
    ~TClosureMark() { *Gone = true; }
    bool* Gone;
};

class HandlerLifetime : public test::DrainTest {};

TEST_P(HandlerLifetime, AHandlerThatDestroysThePoolRunsToItsEnd) {
    bool Gone = false;  // the last copy of the closure was destroyed
    bool GoneWhileRunning = true;
    SetHandler([this, Mark = TClosureMark(Gone), &GoneWhileRunning](TObject*, TObject*&) {
        bool* const Flag = Mark.Gone;
        bool* const Result = &GoneWhileRunning;
        Pool.reset();
        *Result = *Flag;
    });
    Queue().Add(new TCounted(1));
    TVelmora2* Raw = Pool.get();
    Gone = false;  // copies of the closure made while setting it are gone
    Kind().Run(*Raw);
    EXPECT_FALSE(GoneWhileRunning) << "the pool freed the handler while it ran";
    EXPECT_TRUE(Gone) << "the handler outlived its drain";
}

TEST_P(HandlerLifetime, AHandlerThatReplacesItselfRunsToItsEnd) {
    bool Gone = false;
    bool GoneWhileRunning = true;
    std::vector<std::int32_t> SeenByNext;
    SetHandler([this, Mark = TClosureMark(Gone), &GoneWhileRunning, &SeenByNext](TObject*, TObject*&) {
        bool* const Flag = Mark.Gone;
        bool* const Result = &GoneWhileRunning;
        auto* const Seen = &SeenByNext;
        SetHandler([Seen](TObject*, TObject*& Obj) { Seen->push_back(IDOf(Obj)); });
        *Result = *Flag;
    });
    Gone = false;
    for (std::int32_t ID = 1; ID <= 3; ++ID) Queue().Add(new TCounted(ID));
    RunDrain();
    EXPECT_FALSE(GoneWhileRunning) << "replacing the handler freed it while it ran";
    EXPECT_TRUE(Gone) << "the replaced handler outlived its drain";
    EXPECT_EQ(SeenByNext, (std::vector<std::int32_t>{2, 3})) << "the next object goes to the new handler";
}

INSTANTIATE_TEST_SUITE_P(BothDrains, HandlerLifetime, test::EachDrain, test::DrainName);

class ErrorHandlerLifetime : public test::PoolTest {};

TEST_F(ErrorHandlerLifetime, AnErrorHandlerThatDestroysThePoolRunsToItsEnd) {
    bool Gone = false;
    bool GoneWhileRunning = true;
    Pool->SetThreadErrorCallback(
        [this, Mark = TClosureMark(Gone), &GoneWhileRunning](TObject*, const std::exception_ptr&, TObject*&) {
            bool* const Flag = Mark.Gone;
            bool* const Result = &GoneWhileRunning;
            Pool.reset();
            *Result = *Flag;
        });
    Pool->ResultMessageQueue.Add(
        new TWorkError(std::make_exception_ptr(std::runtime_error("failed")), new TCounted(1), true));
    TVelmora2* Raw = Pool.get();
    Gone = false;
    Raw->CheckIncomingResults();
    EXPECT_FALSE(GoneWhileRunning) << "the pool freed the error handler while it ran";
    EXPECT_TRUE(Gone);
}

}  // namespace
}  // namespace velmora
