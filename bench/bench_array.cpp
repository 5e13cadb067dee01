/*
 * Times appending, linear search, binary search and sorting on VMutableArray, each beside a
 * std::vector version. All of them start from the same shuffled list of distinct numbers, and the
 * sorts and sorted searches share one comparison function, so a pair differs in the container and
 * its algorithm. Setup stands before the timed loop, or between PauseTiming and ResumeTiming where
 * each pass needs fresh input. The searches step through the list with a running probe, so
 * successive passes look for different elements.
 */
#include "foundation/containers/VArray.h"
#include "foundation/containers/VNumber.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

// Arrays of numbers against std::vector doing the same work with the same
// reference counting and the same comparisons.

namespace {

// Makes count distinct numbers, three apart: a count of 3 gives 1000000, 1000003 and 1000006
// before the shuffle. The generator is always seeded with 5, so for the same count both sides of a
// pair get the same order.
std::vector<VSmartPtr<VObject>> shuffledNumbers(int64_t count)
{
    std::vector<VSmartPtr<VObject>> numbers;
    for (int64_t value = 0; value < count; ++value)
        numbers.push_back(VNumber::numberWithLongLong(value * 3 + 1000000));
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(5));
    return numbers;
}

// Has the three-argument form that the array's sort and sorted search take; the last argument is
// not used. The casts are unchecked, so it may be given VNumber objects only.
long compareNumbers(VObject* a, VObject* b, void*)
{
    return VNumber::compare(static_cast<VNumber*>(a), static_cast<VNumber*>(b));
}

void appendOurs(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    for (auto _ : state) {
        // The array is created and released inside the timed loop, so a pass covers its growth
        // from empty and the release of its elements as well as the appends.
        VSmartPtr<VMutableArray> array = VMutableArray::array();
        for (const VSmartPtr<VObject>& number : numbers)
            array->addObject(number.get());
        benchmark::DoNotOptimize(array->count());
    }
}

void appendVector(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    for (auto _ : state) {
        // Starts empty without a reserve, so the vector's regrowth is part of the time, and each
        // push_back copies a smart pointer.
        std::vector<VSmartPtr<VObject>> array;
        for (const VSmartPtr<VObject>& number : numbers)
            array.push_back(number);
        benchmark::DoNotOptimize(array.size());
    }
}

void searchOurs(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VSmartPtr<VObject>& number : numbers)
        array->addObject(number.get());
    size_t probe = 0;
    for (auto _ : state) {
        // The array holds the numbers in this same order, so probe n looks for the element at
        // index n and wraps to 0 after the last one. Over a full round the searches end evenly
        // across the whole array.
        VObject* wanted = numbers[probe++ % numbers.size()].get();
        benchmark::DoNotOptimize(array->indexOfObject(wanted));
    }
}

void searchVector(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    std::vector<VSmartPtr<VObject>> array = numbers;
    size_t probe = 0;
    for (auto _ : state) {
        VObject* wanted = numbers[probe++ % numbers.size()].get();
        // Compares through isEqual on the objects, not by pointer. The wanted number is always
        // present, and finding it at index n takes n + 1 comparisons.
        auto found = std::find_if(array.begin(), array.end(),
            [&](const VSmartPtr<VObject>& element) { return element->isEqual(wanted); });
        benchmark::DoNotOptimize(found);
    }
}

void sortedSearchOurs(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    for (const VSmartPtr<VObject>& number : numbers)
        array->addObject(number.get());
    // The search below needs the array ordered by the very function it is given; with another
    // order a binary search could miss elements that are there.
    array->sortUsingFunction(compareNumbers);
    size_t probe = 0;
    for (auto _ : state) {
        VObject* wanted = numbers[probe++ % numbers.size()].get();
        benchmark::DoNotOptimize(array->indexOfObjectInSortedRange(
            wanted, 0, array->count(), kVBinarySearchFirstEqual, compareNumbers, nullptr));
    }
}

void sortedSearchVector(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    // Holds plain pointers. The references stay in numbers, which therefore has to live as long as
    // this vector.
    std::vector<VObject*> array;
    for (const VSmartPtr<VObject>& number : numbers)
        array.push_back(number.get());
    // std::sort wants a less-than test, so the three-way result is turned into one by comparing it
    // with 0.
    std::sort(array.begin(), array.end(), [](VObject* a, VObject* b) { return compareNumbers(a, b, nullptr) < 0; });
    size_t probe = 0;
    for (auto _ : state) {
        VObject* wanted = numbers[probe++ % numbers.size()].get();
        // Yields the first element not less than the wanted one. The numbers are distinct and the
        // wanted one is present, so that is the number itself.
        auto found = std::lower_bound(array.begin(), array.end(), wanted,
            [](VObject* element, VObject* value) { return compareNumbers(element, value, nullptr) < 0; });
        benchmark::DoNotOptimize(found);
    }
}

void sortOurs(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    VSmartPtr<VMutableArray> source = VMutableArray::array();
    for (const VSmartPtr<VObject>& number : numbers)
        source->addObject(number.get());
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass sorts a fresh copy of the shuffled source, because a second sort of the same
        // array would meet ordered input. The copying is kept out of the time.
        VSmartPtr<VMutableArray> array = VMutableArray::arrayWithArray(source.get());
        state.ResumeTiming();
        array->sortUsingFunction(compareNumbers);
        benchmark::DoNotOptimize(array->rawObjectAtIndex(0));
        state.PauseTiming();
        // Lets the array go while the clock is stopped; left to the end of the pass, its release
        // would be timed with the next sort.
        array.reset();
        state.ResumeTiming();
    }
}

void sortVector(benchmark::State& state)
{
    std::vector<VSmartPtr<VObject>> numbers = shuffledNumbers(state.range(0));
    std::vector<VObject*> source;
    for (const VSmartPtr<VObject>& number : numbers)
        source.push_back(number.get());
    for (auto _ : state) {
        state.PauseTiming();
        // A copy of plain pointers, so neither the sort nor the freeing at the end of the pass
        // touches a reference count.
        std::vector<VObject*> array = source;
        state.ResumeTiming();
        std::sort(array.begin(), array.end(), [](VObject* a, VObject* b) { return compareNumbers(a, b, nullptr) < 0; });
        benchmark::DoNotOptimize(array[0]);
    }
}

}

// Each Arg is an element count that the function reads as state.range(0). The part of the name
// before the colon is the same within a pair, so the two can be read side by side.
BENCHMARK(appendOurs)->Name("ArrayAppend:ours")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(appendVector)->Name("ArrayAppend:std::vector")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(searchOurs)->Name("ArraySearch:ours")->Arg(16)->Arg(1000);
BENCHMARK(searchVector)->Name("ArraySearch:std::find_if")->Arg(16)->Arg(1000);
BENCHMARK(sortedSearchOurs)->Name("ArraySortedSearch:ours")->Arg(1000)->Arg(100000);
BENCHMARK(sortedSearchVector)->Name("ArraySortedSearch:std::lower_bound")->Arg(1000)->Arg(100000);
BENCHMARK(sortOurs)->Name("ArraySort:ours")->Arg(1000)->Arg(100000);
BENCHMARK(sortVector)->Name("ArraySort:std::sort")->Arg(1000)->Arg(100000);
