"""Worked values of the six functions, with pi = 3.141592653589793 and a
correctly rounded sqrt. Each table runs on the extension and on the model,
so a wrong row in the model shows up here rather than as a disagreement in
test_model."""

import math
import traceback
import unittest
from decimal import Decimal

import geometry.trigonometry as trig

from oracle import new_model, recording, recording_algebra
from support import ENTRY_FILE
from support.namespaces import DELETE, rebound
from support.objects import FloatOverride, OnlyIndex
from support.outcomes import Raised, Returned, outcome

NAN = math.nan
INF = math.inf
UNBOUND = "local variable 'cosine' referenced before assignment"
# The entries under arctan's own of a NaN reaching _tan_rad.
NAN_CHAIN = (("_tan_rad", 82), ("cosin", 62))


class Tables(unittest.TestCase):

    def setUp(self):
        self.subjects = (("module", trig), ("model", new_model()))

    def check(self, name, table):
        """Rows (args, expected): args a tuple (or one argument); expected a
        float's repr, an exception type, or (exception type, entries)."""
        for label, subject in self.subjects:
            fn = getattr(subject, name)
            for args, expected in table:
                args = args if isinstance(args, tuple) else (args,)
                with self.subTest(subject=label, call=f"{name}{args!r}"):
                    got = outcome(fn, *args)
                    if isinstance(expected, str):
                        self.assertEqual(got, Returned(float, expected, expected.startswith("-")))
                    else:
                        kind, entries = expected if isinstance(expected, tuple) else (expected, None)
                        self.assertIsInstance(got, Raised)
                        self.assertIs(got.type, kind)
                        if entries is not None:
                            self.assertEqual(got.entries, entries)
                        if kind is UnboundLocalError:
                            self.assertEqual(got.message, UNBOUND)

    def test_sin(self):
        self.check("sin", [
            (0, "0.0"), (360, "0.0"), (720, "0.0"), (180, "0.0"), (-180, "0.0"),
            (30, "0.5"), (150, "0.5"), (390, "0.5"),
            (-30, "-0.5"), (210, "-0.5"), (330, "-0.5"),
            (45, "0.7071067811865475"),
            (60, "0.8660254037844385"), (120, "0.8660254037844385"),
            (240, "-0.8660254037844385"), (300, "-0.8660254037844385"),
            (-120, "-0.8660254037844385"),
            (90, "1.0"), (-270, "1.0"), (270, "-1.0"), (-90, "-1.0"),
            (1, "0.017452406437283612"), (True, "0.017452406437283612"),
            (200.5, "-0.35020738125946715"),
            (10**30 + 30, "-0.7660444431189776"),
            (-0.0, "0.0"), (-1e-20, "0.0"), (NAN, "0.0"), (INF, "0.0"), (-INF, "0.0"),
            (None, (TypeError, (("sin", 19),))),
            ("abc", (TypeError, (("sin", 19),))),
            ("%s", (TypeError, (("sin", 20),))),
            (Decimal(30), (TypeError, (("sin", 30),))),
        ])

    def test_cosin(self):
        self.check("cosin", [
            (0, "1.0"), (360, "1.0"), (30, "0.8660254037844386"),
            (45, "0.7071067811865476"),
            (60, "0.5000000000000003"), (300, "0.5000000000000003"),
            (-60, "0.5000000000000003"),
            (120, "-0.5000000000000003"), (240, "-0.5000000000000003"),
            (89, "0.017452406437294184"), (90, "-0.0"), (180, "-1.0"), (270, "0.0"),
            (-1e-20, "1.0"),
            (NAN, (UnboundLocalError, (("cosin", 62),))),
            (INF, (UnboundLocalError, (("cosin", 62),))),
            (-INF, (UnboundLocalError, (("cosin", 62),))),
            # Decimal's % keeps the dividend's sign: -30 is in no quadrant.
            (Decimal(-30), (UnboundLocalError, (("cosin", 62),))),
            (Decimal(30), (TypeError, (("cosin", 59), ("sin", 30)))),
            (None, (TypeError, (("cosin", 56),))),
            ("%s", (TypeError, (("cosin", 58),))),
        ])

    def test_cosin_square_root_argument(self):
        # What sqrt receives; None: neither sin nor sqrt is called at all.
        table = [(0, 1.0), (30, 0.75), (45, 0.5000000000000001),
                 (60, 0.25000000000000033), (120, 0.25000000000000033),
                 (89, 0.0003045864904525075), (90, 0.0), (180, 1.0), (270, 0.0),
                 (-1e-20, 1.0), (NAN, None), (-INF, None)]
        for label, subject in self.subjects:
            for angle, root_of in table:
                with self.subTest(subject=label, angle=angle):
                    log = []
                    sin = recording("sin", subject.sin, log)
                    with rebound(subject, algebra=recording_algebra(log), sin=sin):
                        outcome(subject.cosin, angle)
                    sqrt_calls = [e for e in log if e[:2] == ("call", "algebra.sqrt")]
                    if root_of is None:
                        self.assertEqual(log, [])
                    else:
                        self.assertEqual(sqrt_calls, [("call", "algebra.sqrt", f"float:{root_of!r}")])

    def test_tan(self):
        # angle: sin, cosin, tan
        rows = [
            (0, "0.0", "1.0", "0.0"),
            (30, "0.5", "0.8660254037844386", "0.5773502691896258"),
            (45, "0.7071067811865475", "0.7071067811865476", "0.9999999999999999"),
            (60, "0.8660254037844385", "0.5000000000000003", "1.7320508075688759"),
            (89, "0.999847695156391", "0.017452406437294184", "57.289961630724385"),
            (90, "1.0", "-0.0", ZeroDivisionError),
            (91, "0.999847695156391", "-0.017452406437294184", "-57.289961630724385"),
            (135, "0.7071067811865475", "-0.7071067811865476", "-0.9999999999999999"),
            (180, "0.0", "-1.0", "-0.0"),
            (200, "-0.3420201433256686", "-0.9396926207859084", "0.36397023426620223"),
            (270, "-1.0", "0.0", ZeroDivisionError),
            (300, "-0.8660254037844385", "0.5000000000000003", "-1.7320508075688759"),
            (-45, "-0.7071067811865475", "0.7071067811865476", "-0.9999999999999999"),
            (-90, "-1.0", "0.0", ZeroDivisionError),
            (10**30, "-0.9848077530122078", "0.17364817766693189", "-5.671281819617658"),
            (NAN, "0.0", UnboundLocalError, (UnboundLocalError, (("tan", 76), ("cosin", 62)))),
            (INF, "0.0", UnboundLocalError, UnboundLocalError),
        ]
        self.check("sin", [(r[0], r[1]) for r in rows])
        self.check("cosin", [(r[0], r[2]) for r in rows])
        self.check("tan", [(r[0], r[3]) for r in rows] + [
            (45.0, "0.9999999999999999"), (360, "0.0"), (-90.0, (ZeroDivisionError, (("tan", 76),))),
            (89.9999999, ZeroDivisionError), (89.999999, "47453132.812125765"),
        ])
        for label, subject in self.subjects:
            with self.subTest(subject=label):
                self.assertEqual(repr(subject.tan(True)), repr(subject.tan(1)))
                self.assertEqual(repr(subject.tan(angle=30)), "0.5773502691896258")

    def test_tan_rad(self):
        # rad: degrees that sin receives, result
        rows = [
            (0, "0.0", "0.0"), (0.0, "0.0", "0.0"), (-0.0, "-0.0", "0.0"),
            (0.5235987755982988, "29.999999999999996", "0.5773502691896258"),
            (0.7853981633974483, "45.0", "0.9999999999999999"),
            (-0.7853981633974483, "-45.0", "-0.9999999999999999"),
            (1.0471975511965976, "59.99999999999999", "1.7320508075688759"),
            (1.5707963267948966, "90.0", ZeroDivisionError),
            (2.356194490192345, "135.0", "-0.9999999999999999"),
            (3.141592653589793, "180.0", "-0.0"),
            (1, "57.29577951308232", "1.557407724654902"),
            (1.0, "57.29577951308232", "1.557407724654902"),
            (True, "57.29577951308232", "1.557407724654902"),
            (-1, "-57.29577951308232", "-1.557407724654902"),
            (-1.0, "-57.29577951308232", "-1.557407724654902"),
            (2, "114.59155902616465", "-2.1850398632615193"),
            (0.001, "0.05729577951308232", "0.0010000003333334585"),
            (7.0685834705770345, "404.99999999999994", "0.9999999999999978"),
            (NAN, "nan", (UnboundLocalError, (("_tan_rad", 82), ("cosin", 62)))),
            (INF, "inf", UnboundLocalError), (-INF, "-inf", UnboundLocalError),
            (1e306, "inf", UnboundLocalError), (-1e306, "-inf", UnboundLocalError),
            (9.99e305, "inf", UnboundLocalError), (-9.99e305, "-inf", UnboundLocalError),
        ]
        self.check("_tan_rad", [(r[0], r[2]) for r in rows])
        for label, subject in self.subjects:
            for rad, degrees, _ in rows:
                with self.subTest(subject=label, rad=rad):
                    log = []
                    with rebound(subject, sin=recording("sin", subject.sin, log)):
                        outcome(subject._tan_rad, rad)
                    self.assertEqual(log[0], ("call", "sin", f"float:{degrees}"))

    def test_tan_rad_conversion(self):
        class OnlyFloat:
            def __float__(self):
                return 0.5

        self.check("_tan_rad", [
            (OnlyIndex(1), "1.557407724654902"), (OnlyIndex(3), "-0.1425465430742777"),
            (OnlyFloat(), "0.5463024898437905"), (FloatOverride(1.0), "1.557407724654902"),
            (FloatOverride(0.25), "0.25534192122103627"),
        ])
        # A failed conversion resolves no module global: with all of them
        # gone, the conversion error is still what comes out, and its entry
        # is the last of the traceback.
        gone = dict.fromkeys(("sin", "cosin", "constants"), DELETE)
        for label, subject in self.subjects:
            for arg, kind in (("1", TypeError), (10**400, OverflowError), (None, TypeError),
                              (1j, TypeError)):
                with self.subTest(subject=label, arg=arg), rebound(subject, **gone):
                    got = outcome(subject._tan_rad, arg)
                    self.assertEqual((got.type, got.entries), (kind, (("_tan_rad", 78),)))
                    if subject is trig:
                        try:
                            subject._tan_rad(arg)
                        except kind as exc:
                            last = traceback.extract_tb(exc.__traceback__)[-1]
                        self.assertEqual(last.lineno, 78)
                        self.assertRegex(last.filename, ENTRY_FILE)

    def test_arctan(self):
        quarter = "0.7853981633974483"
        steps = ["1.0", "0.837277868313588", "0.7881802928324656", "0.7854059179778897",
                 "0.7853981634575823", "0.7853981633974485", "0.7853981633974484", quarter]
        half_pi, minus_half_pi = "1.5707963267948966", "-1.5707963267948966"
        self.check("arctan", [
            (0, "0.0"), (0.0, "0.0"), (-0.0, "0.0"),
            (1, quarter), (1.0, quarter), (True, quarter), ((1, 20), quarter),
            ((1, 19), "0.7853981633974484"), ((1, 21), "0.7853981633974484"),
            ((1, 9), "0.7853981633974484"), ((1, 10), quarter),
        ] + [((1, n), value) for n, value in enumerate(steps, 1)] + [
            (-1, "-0.7853981633974485"),
            (0.5, "0.4636476090008061"), ((0.5, 5), "0.4636476090008062"),
            (-0.5, "-0.4636476090008063"),
            (0.1, "0.09966865249116204"), (0.75, "0.6435011087932844"),
            (2, "1.1071487177940904"), (-2, "-1.1071487177940902"),
            (10, "1.4711276743037345"), (-10, "-1.471127674303735"),
            (3, "1.2490457723982544"),
            (1e6, "1.5707953267948966"), (-1e6, "-1.5707953267948962"),
            (10**400, half_pi), (1e308, half_pi), (INF, half_pi),
            (-(10**400), minus_half_pi), (-INF, minus_half_pi),
            ((1, 0), "0.0"), ((0.5, 0), "0.0"), ((1, -3), "0.0"),
            ((5, 0), half_pi), ((-5, 0), minus_half_pi),
            ((5, False), half_pi), ((1, True), "1.0"),
            (1e-6, "9.999999999995e-07"), (0.001, "0.000999999666666875"),
            (1e-300, "2.000000000000001e-299"), (1e-20, "1.9999999999999992e-19"),
            (1e-16, "1.0000000000000003e-15"), (-1e-16, "-1.5790365577312214e-17"),
            (NAN, (UnboundLocalError, (("arctan", 108),) + NAN_CHAIN)),
            ((NAN, 0), "0.0"), ((NAN, -5), "0.0"),
            ((1, 2.0), (TypeError, (("arctan", 103),))),
            ((5, 2.0), (TypeError, (("arctan", 98), ("arctan", 103)))),
            ((-5, "2"), (TypeError, (("arctan", 100), ("arctan", 103)))),
            (None, (TypeError, (("arctan", 97),))),
            ("%s", (TypeError, (("arctan", 97),))),
            (1j, (TypeError, (("arctan", 97),))),
            (Decimal("0.5"), (TypeError, (("arctan", 108),))),
            (Decimal(5), (TypeError, (("arctan", 98), ("arctan", 108)))),
        ])
        for label, subject in self.subjects:
            with self.subTest(subject=label):
                nan = subject.arctan(NAN, 1)
                self.assertTrue(isinstance(nan, float) and math.isnan(nan))
                self.assertEqual(repr(subject.arctan(x=0.5, iter=6)), "0.4636476090008061")
                self.assertEqual(repr(subject.arctan(iter=3, x=2)), repr(subject.arctan(2, 3)))

    def test_arctan2(self):
        pi, half_pi = "3.141592653589793", "1.5707963267948966"
        self.check("arctan2", [
            ((1, 1), "0.7853981633974483"), ((0.5, 0.5), "0.7853981633974483"),
            ((-1, 1), "-0.7853981633974485"),
            ((1, -1), "2.356194490192345"), ((True, -1), "2.356194490192345"),
            ((-1, -1), "-2.356194490192345"),
            ((3, 4), "0.6435011087932844"), ((-3, 4), "-0.6435011087932841"),
            ((3, -4), "2.498091544796509"), ((-3, -4), "-2.498091544796509"),
            ((1, 2), "0.4636476090008061"), ((2, -1), "2.0344439357957027"),
            ((-1, -2), "-2.677945044588987"), ((-2, 1), "-1.1071487177940902"),
            ((0, -1), pi), ((0.0, -1.0), pi), ((-0.0, -1), pi), ((1e-300, -1), pi),
            ((-1e-300, -1), "-" + pi), ((-1e-17, -1), "-" + pi),
            ((0, 1), "0.0"), ((-0.0, 1), "0.0"),
            ((1, 0), half_pi), ((2, 0), half_pi), ((1, -0.0), half_pi),
            ((-1, 0), "-" + half_pi), ((-2, 0.0), "-" + half_pi),
            ((0, 0), "0.0"), ((0.0, -0.0), "0.0"), ((-0.0, -0.0), "0.0"),
            ((1e6, 1), "1.5707953267948966"), ((1, 1e6), "9.999999999995e-07"),
            ((1, NAN), "0.0"), ((NAN, NAN), "0.0"), ((NAN, -1), "0.0"), ((NAN, 0), "0.0"),
            ((NAN, 1), (UnboundLocalError, (("arctan2", 127), ("arctan", 108)) + NAN_CHAIN)),
            ((INF, 1), half_pi), ((1, INF), "0.0"), ((1, -INF), pi), ((-1, -INF), "-" + pi),
            ((INF, INF), UnboundLocalError),
            ((10**400, 1), (OverflowError, (("arctan2", 127),))),
            ((-(10**400), -1), (OverflowError, (("arctan2", 131),))),
            ((10**400, -1), (OverflowError, (("arctan2", 129),))),
            ((1, 10**400), "0.0"),
            ((1, None), (TypeError, (("arctan2", 126),))),
            ((None, -1), (TypeError, (("arctan2", 128),))),
            ((None, 0), (TypeError, (("arctan2", 132),))),
            ((None, 1), (TypeError, (("arctan2", 127),))),
            ((1j, 1), (TypeError, (("arctan2", 127), ("arctan", 97)))),
        ])
        for label, subject in self.subjects:
            with self.subTest(subject=label):
                self.assertEqual(repr(subject.arctan2(x=1, y=2)), repr(subject.arctan2(2, 1)))


class Namespace(unittest.TestCase):
    """Behaviour of the extension alone that the model cannot show."""

    def test_abs_and_range_are_not_looked_up(self):
        with rebound(trig, abs=lambda v: 0, range=lambda n: ()):
            self.assertEqual(repr(trig.sin(30)), "0.5")
            self.assertEqual(repr(trig.arctan(1)), "0.7853981633974483")

    def test_traceback_entry_form(self):
        try:
            trig.arctan2(10**400, 1)
        except OverflowError as exc:
            tb = exc.__traceback__.tb_next
            code = tb.tb_frame.f_code
            self.assertEqual((code.co_name, code.co_filename, tb.tb_lineno),
                             ("geometry.trigonometry.arctan2", "geometry/trigonometry", 127))
            self.assertIsNone(tb.tb_next)
        else:
            self.fail("no OverflowError")


if __name__ == "__main__":
    unittest.main()
