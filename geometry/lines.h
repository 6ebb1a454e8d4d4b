// The source lines of the module's Python definition that its traceback
// entries carry: the line of the import steps, of each function's `def`
// (argument errors carry it), and of each statement of its body, named
// once here. The comment beside each is the statement as tests/model.py
// writes it, whose `#@` mark test_docs checks each line against.
#pragma once

namespace trig::lines {

constexpr int imports = 1;                   // from geometry import constants
constexpr int import_algebra = 2;            // import brantel.algebra.algebra as algebra

constexpr int sin_def = 6;                   // def sin(angle):
constexpr int sin_reduce = 19;               // angle = angle % 360
constexpr int sin_wrap_test = 20;            // if angle >= 180:
constexpr int sin_wrap = 21;                 // angle -= 360
constexpr int sin_fold_high_test = 24;       // if angle > 90:
constexpr int sin_fold_high = 25;            // angle = 180 - angle
constexpr int sin_fold_low_test = 26;        // elif angle < -90:
constexpr int sin_fold_low = 27;             // angle = -180 - angle
constexpr int sin_radians = 30;              // x = angle * constants.pi / 180
constexpr int sin_series_test = 37;          // while abs(term) > tol:
constexpr int sin_series_add = 38;           // result += term
constexpr int sin_series_count = 39;         // i += 1
constexpr int sin_series_term = 40;          // term *= -x * x / ((2 * i) * (2 * i + 1))

constexpr int cosin_def = 45;                // def cosin(angle):
constexpr int cosin_reduce = 56;             // angle = angle % 360
constexpr int cosin_plain_test = 58;         // if (angle >= 0 and angle < 90) or (angle >= 270 and angle <= 360):
constexpr int cosin_plain = 59;              // cosine = algebra.sqrt(1 - sin(angle) * sin(angle))
constexpr int cosin_negated_test = 60;       // elif (angle >= 90 and angle < 180) or (angle >= 180 and angle < 270):
constexpr int cosin_negated = 61;            // cosine = -1 * algebra.sqrt(1 - sin(angle) * sin(angle))
constexpr int cosin_result = 62;             // return cosine

constexpr int tan_def = 65;                  // def tan(angle):
constexpr int tan_quotient = 76;             // return sin(angle) / cosin(angle)

constexpr int tan_rad_def = 78;              // def _tan_rad(rad):
constexpr int tan_rad_quotient = 82;         // return sin(rad * 180.0 / constants.pi) / cosin(rad * 180.0 / constants.pi)

constexpr int arctan_def = 84;               // def arctan(x, iter=20):
constexpr int arctan_above_test = 97;        // if x > 1:
constexpr int arctan_above = 98;             // return constants.pi / 2 - arctan(1 / x, iter)
constexpr int arctan_below_test = 99;        // if x < -1:
constexpr int arctan_below = 100;            // return -constants.pi / 2 - arctan(1 / x, iter)
constexpr int arctan_steps = 103;            // for _ in range(iter):
constexpr int arctan_step = 108;             // theta = theta - (_tan_rad(theta) - x) / (1 + _tan_rad(theta) ** 2)

constexpr int arctan2_def = 112;             // def arctan2(y, x):
constexpr int arctan2_right_test = 126;      // if x > 0:
constexpr int arctan2_right = 127;           // return arctan(y / x)
constexpr int arctan2_up_left_test = 128;    // if x < 0 and y >= 0:
constexpr int arctan2_up_left = 129;         // return arctan(y / x) + constants.pi
constexpr int arctan2_down_left_test = 130;  // if x < 0 and y < 0:
constexpr int arctan2_down_left = 131;       // return arctan(y / x) - constants.pi
constexpr int arctan2_up_test = 132;         // if x == 0 and y > 0:
constexpr int arctan2_up = 133;              // return constants.pi / 2
constexpr int arctan2_down_test = 134;       // if x == 0 and y < 0:
constexpr int arctan2_down = 135;            // return -constants.pi / 2
constexpr int arctan2_origin = 137;          // return 0.0

// The last line that an entry can carry.
constexpr int last = arctan2_origin;

}  // namespace trig::lines
