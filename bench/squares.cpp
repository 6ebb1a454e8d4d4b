// The squares of arctan's Newton steps against the C library's pow: for
// each t, the square that plain_square makes (t * t where it proves that
// pow gives it, else pow) and pow(|t|, 2.0) itself, which must be the same
// double. Counts the t tried, those made as t * t, those whose pow is not
// t * t (where the proof must leave t to pow), and those whose square
// differs from pow's (none may). A shared library, built by
// bench/squares.py and test_platform against the module's own machine.h.
#include "machine.h"

#include <cstdint>

namespace {

// xorshift64*: a stream of bits that is the same on every machine.
uint64_t next(uint64_t& state)
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

}  // namespace

// n values of t from the stream `seed`; the counts into counts[4].
extern "C" [[gnu::visibility("default")]] void trig_squares(long long n, uint64_t seed, long long* counts)
{
    uint64_t state = seed * 2 + 1;
    long long products = 0, apart = 0, differ = 0;
    for (long long k = 0; k < n; ++k) {
        const uint64_t bits = next(state);
        double t;
        if (k % 2) {
            // Every bit pattern of a magnitude within [2**-500, 2**500].
            const uint64_t exponent = 1023 - 500 + (bits >> 12) % 1001;
            t = std::bit_cast<double>((bits & 0x800fffffffffffffULL) | (exponent << 52));
        } else {
            // Tangents as arctan's steps meet them, within (-2, 2).
            t = (std::bit_cast<double>((bits >> 12) | 0x3ff0000000000000ULL) - 1.5) * 4.0;
        }
        double square;
        if (!trig::plain_square(t, square))
            continue;
        const double p = t * t;
        products += std::fabs(t) >= trig::kProvenLow && std::fabs(t) <= trig::kProvenHigh &&
                    trig::pow_gives_product<trig::OneLane>(p, trig::product_residual(t, p));
        const double by_pow = std::pow(std::fabs(t), trig::opaque(2.0));
        apart += std::bit_cast<uint64_t>(by_pow) != std::bit_cast<uint64_t>(p);
        differ += std::bit_cast<uint64_t>(square) != std::bit_cast<uint64_t>(by_pow);
    }
    counts[0] = n;
    counts[1] = products;
    counts[2] = apart;
    counts[3] = differ;
}
