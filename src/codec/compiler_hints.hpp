// compiler_hints.hpp - nudges for the optimizer in the coding loops
#pragma once

namespace qvr {

// The value itself, but the optimizer no longer knows where it came from, and holds it in a
// register at this point: what is computed from it is computed here, not kept in a register from
// earlier, nor computed early and kept; and a value that a loop carries is not parked in memory
// across this point.
template <class T>
inline T hide_value(T v) {
    asm("" : "+r"(v));
    return v;
}

}  // namespace qvr
