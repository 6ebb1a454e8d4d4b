// The machine loops on SSE2's lanes: two doubles a register, which every
// x86-64 processor has, one register a vector; the squares' residual by
// Dekker's product, as the scalar loops make it.
#include "kernels.h"

#if defined(__x86_64__)

#include "lanes.h"

#include <emmintrin.h>

namespace trig::arrays {

namespace {

using Vector [[gnu::vector_size(2 * sizeof(double))]] = double;
// The register as a type of its own: its alias attribute is no part of a
// template's argument.
struct Register {
    using type = __m128d;
};

struct Set : Vectors<Vector, Register> {
    static constexpr const char* kName = "sse2";
    static bool any(M m)
    {
        return any_register(m, [](__m128d r) { return _mm_movemask_pd(r) != 0; });
    }
    static V sqrt(V v)
    {
        return by_register(v, [](__m128d r) { return _mm_sqrt_pd(r); });
    }
    static V residual(V t, V p) { return product_residual(t, p); }
};

}  // namespace

const Kernels kSse2Kernels = lanes_of<Set>(std::make_index_sequence<kFunctions>());

}  // namespace trig::arrays

#endif
