// The machine loops on NEON's lanes: two doubles a register, which every
// aarch64 processor has, with two registers in flight; the squares'
// residual by the fused multiply-add, which aarch64 always has (t * t - p,
// exactly, in one rounding: no part of any result).
#include "kernels.h"

#if defined(__aarch64__)

#include "lanes.h"

#include <arm_neon.h>

namespace trig::arrays {

namespace {

using Vector [[gnu::vector_size(4 * sizeof(double))]] = double;
// The register as a type of its own: its alias attribute is no part of a
// template's argument.
struct Register {
    using type = float64x2_t;
};

struct Set : Vectors<Vector, Register> {
    static constexpr const char* kName = "neon";
    static bool any(M m)
    {
        return any_register(m, [](float64x2_t r) {
            const uint64x2_t u = vreinterpretq_u64_f64(r);
            return (vgetq_lane_u64(u, 0) | vgetq_lane_u64(u, 1)) != 0;
        });
    }
    static V sqrt(V v)
    {
        return by_register(v, [](float64x2_t r) { return vsqrtq_f64(r); });
    }
    // t * t - p in one rounding, which is the exact residual.
    [[gnu::noinline]] static V residual(V t, V p)
    {
        return by_register(t, p, [](float64x2_t a, float64x2_t b) { return vfmaq_f64(vnegq_f64(b), a, a); });
    }
};

}  // namespace

const Kernels kNeonKernels = lanes_of<Set>(std::make_index_sequence<kFunctions>());

}  // namespace trig::arrays

#endif
