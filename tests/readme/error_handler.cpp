// Around the README's error handler: ten jobs, of which the seventh throws;
// the handler must report that one, and only that one.
#include <velmora/pool/Velmora2.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

using namespace velmora;

namespace {

struct TJob : TObject {
    int ID = 0;
};

}  // namespace

int main() {
    TVelmora2 Pool;
    Pool.SetThreadWorkerCallback([](TVelmoraThread*, TObject*, TObject*& Data, TObject*&) {
        if (static_cast<TJob*>(Data)->ID == 7) throw std::runtime_error("no such file");
    });

#include "error_handler.inc"

    for (int I = 1; I <= 10; ++I) {
        auto Job = std::make_unique<TJob>();
        Job->ID = I;
        Pool.AddWork(std::move(Job));
    }
    Pool.Start();  // with the handler set, so errors are kept
    while (!Pool.WorkFinished()) {
        Pool.WaitForIncoming(std::chrono::seconds(1));
        Pool.CheckIncomingResults();
    }
    Pool.Stop();
}
