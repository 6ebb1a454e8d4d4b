// The array module's scalar loops (each element on its own, on LoopWay) and
// the choice of the loops' instruction set when the module is imported
// (kernels.h).
#include "kernels.h"

#include "chains.h"

#include <array>
#include <cstring>
#include <utility>

namespace trig::arrays {

namespace {

template <Fn F>
concept HasElement = requires(LoopWay& way, double a, double& out) { Element<F>::of(way, a, a, 1LL, out); };

template <Fn F>
[[gnu::flatten]] Py_ssize_t loop(const Batch& batch)
{
    static_assert(HasElement<F>, "a function of the table has no element: its Element<> in chains.h");
    LoopWay way{{batch.pi}};
    for (Py_ssize_t i = 0; i < batch.n; ++i) {
        double result;
        if (!Element<F>::of(way, batch.a[i], batch.b ? batch.b[i] : 0.0, batch.steps, result))
            return i;
        batch.out[i] = result;
    }
    return batch.n;
}

template <std::size_t... F>
constexpr Kernels scalar_of(std::index_sequence<F...>)
{
    return {"scalar", 1, {loop<static_cast<Fn>(F)>...}};
}

// A set the processor can run: each x86-64 has SSE2 and each aarch64 NEON;
// AVX2, with the fused multiply-add that its squares' residual takes, where
// the processor says so (and the system saves its registers).
bool runs(const Kernels& set)
{
#if defined(__x86_64__)
    if (std::strcmp(set.name, "avx2") == 0)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    (void)set;
    return true;
}

}  // namespace

const Kernels kScalarKernels = scalar_of(std::make_index_sequence<kFunctions>());

namespace {

#if defined(__x86_64__)
const Kernels* const kSets[] = {&kAvx2Kernels, &kSse2Kernels, &kScalarKernels};
#elif defined(__aarch64__)
const Kernels* const kSets[] = {&kNeonKernels, &kScalarKernels};
#else
const Kernels* const kSets[] = {&kScalarKernels};
#endif

}  // namespace

std::span<const Kernels* const> instruction_sets() { return kSets; }

const Kernels* chosen_kernels(const char* asked)
{
    // Widest first: the set asked for where the processor runs it, else
    // the widest narrower one that it does.
    const std::span<const Kernels* const> sets = instruction_sets();
    std::size_t from = 0;
    if (asked && *asked) {
        while (from < sets.size() && std::strcmp(sets[from]->name, asked) != 0)
            ++from;
        if (from == sets.size())
            return nullptr;
    }
    for (std::size_t k = from; k < sets.size(); ++k)
        if (runs(*sets[k]))
            return sets[k];
    return &kScalarKernels;
}

}  // namespace trig::arrays
