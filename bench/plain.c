/* The yardstick of the array module's loops: the same algorithms as a
   plain C loop over doubles would make them, with the C library's
   operations (bench/instructions.py counts them, bench/bench.py times
   them). */
#include <math.h>
#include <string.h>

/* The sine series as a plain C loop would make it: the angle reduced by
   360 (fmod leaves one within the range as it is) and folded into
   [-90, 90] degrees, in radians, and its terms summed until one is below
   1e-15. */
static double plain_sine(double angle, double pi)
{
    double a = fabs(angle) >= 360.0 ? fmod(angle, 360.0) : angle;
    if (a < 0)
        a += 360.0;
    if (a >= 180)
        a -= 360;
    if (a > 90)
        a = 180 - a;
    else if (a < -90)
        a = -180 - a;
    double x = a * pi / 180.0, term = x, result = 0.0, minus_square = -x * x;
    for (long i = 1; fabs(term) > 1e-15; ++i) {
        result += term;
        term *= minus_square / (double)((2 * i) * (2 * i + 1));
    }
    return result;
}

/* arctan's 20 Newton steps, each tangent the sine over sqrt(1 - sine**2),
   squared by pow as the algorithm's ** does (an exponent the compiler
   can't see, so that it calls pow rather than multiplying). */
static volatile double two = 2.0;

static double plain_arctan(double v, double pi)
{
    double theta = 0.0;
    for (int step = 0; step < 20; ++step) {
        double s = plain_sine(theta * 180.0 / pi, pi), t = s / sqrt(1.0 - s * s);
        theta -= (t - v) / (1.0 + pow(t, two));
    }
    return theta;
}

void trig_plain(const char* name, const double* a, double* out, long n, double pi)
{
    int arctan = strcmp(name, "arctan") == 0;
    for (long i = 0; i < n; ++i)
        out[i] = arctan ? plain_arctan(a[i], pi) : plain_sine(a[i], pi);
}
