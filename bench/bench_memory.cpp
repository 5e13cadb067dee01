/*
 * Times copying a holder and creating an object, with VSmartPtr and with std::shared_ptr around
 * the same int payload. The copy benchmarks keep one object outside the loop, so an iteration is
 * one copy and one release.
 */
#include "foundation/base/VMemory.h"
#include "foundation/base/VSmartPtr.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

class VBenchObject : public VObject {
    V_OBJECT(VBenchObject, VObject)
public:
    int value = 0;
};

struct PlainObject {
    int value = 0;
};

void holderCopy(benchmark::State& state)
{
    VSmartPtr<VBenchObject> object = newObject<VBenchObject>();
    for (auto _ : state) {
        VSmartPtr<VBenchObject> copy = object;
        // Makes the pointer count as used, so the compiler cannot drop the copy.
        benchmark::DoNotOptimize(copy.get());
    }
}

void sharedPtrCopy(benchmark::State& state)
{
    auto object = std::make_shared<PlainObject>();
    for (auto _ : state) {
        std::shared_ptr<PlainObject> copy = object;
        benchmark::DoNotOptimize(copy.get());
    }
}

void holderCreate(benchmark::State& state)
{
    for (auto _ : state) {
        VSmartPtr<VBenchObject> object = newObject<VBenchObject>();
        benchmark::DoNotOptimize(object.get());
    }
}

void sharedPtrCreate(benchmark::State& state)
{
    for (auto _ : state) {
        // make_shared puts the object and its reference counts in one allocation.
        auto object = std::make_shared<PlainObject>();
        benchmark::DoNotOptimize(object.get());
    }
}

}

BENCHMARK(holderCopy)->Name("HolderCopy:VSmartPtr");
BENCHMARK(sharedPtrCopy)->Name("HolderCopy:std::shared_ptr");
BENCHMARK(holderCreate)->Name("ObjectCreate:VSmartPtr");
BENCHMARK(sharedPtrCreate)->Name("ObjectCreate:std::make_shared");
