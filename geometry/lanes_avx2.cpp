// The machine loops on AVX2's lanes: four doubles a register, one register
// a vector (GCC 12 splits a wider one into scalar compares), for the
// processors that have AVX2 and the fused multiply-add, which the squares'
// residual takes (t * t - p, exactly, in one rounding: the only fused
// operation of the module, and no part of any result). Compiled for that
// set alone (GCC's target), and chosen at import only where the processor
// has it.
#include "kernels.h"

#if defined(__x86_64__)

#include "chain.h"  // everything outside lanes.h compiled for every x86-64 processor

#include <cstring>

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "lanes.h"

namespace trig::arrays {

namespace {

using Vector [[gnu::vector_size(4 * sizeof(double))]] = double;
// The register as a type of its own: its alias attribute is no part of a
// template's argument.
struct Register {
    using type = __m256d;
};

struct Set : Vectors<Vector, Register> {
    static constexpr const char* kName = "avx2";
    static bool any(M m)
    {
        return any_register(m, [](__m256d r) { return _mm256_movemask_pd(r) != 0; });
    }
    static V sqrt(V v)
    {
        return by_register(v, [](__m256d r) { return _mm256_sqrt_pd(r); });
    }
    // By the masks' sign bits, in one instruction: each lane of a mask is
    // all ones or all zeros.
    static V select(M m, V a, V b) { return _mm256_blendv_pd(b, a, reinterpret_cast<__m256d>(m)); }
    // t * t - p in one rounding, which is the exact residual.
    [[gnu::noinline]] static V residual(V t, V p)
    {
        return by_register(t, p, [](__m256d a, __m256d b) { return _mm256_fmsub_pd(a, a, b); });
    }
};

}  // namespace

const Kernels kAvx2Kernels = lanes_of<Set>(std::make_index_sequence<kFunctions>());

}  // namespace trig::arrays

#pragma GCC pop_options

#endif
