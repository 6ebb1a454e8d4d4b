// The scalar module's offer to the array module (offer.cpp): made at the
// end of the exec step, once the functions are.
#pragma once

namespace trig {

// Offers the check of the machine loops to the array module (loops.h).
void offer_loops();

}  // namespace trig
