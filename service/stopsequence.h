#pragma once

// The four command codes that make the bridge stop itself, shared by the sender ("-u") and the
// receiver. Plain C++ so that the Windows-only service code can use it too.

#include <array>

namespace StopSequence {

// Each code fits the 0..127 range of user-defined service commands; the first one does not
// occur again, otherwise the sequence could never complete.
constexpr std::array<int, 4> Codes = {17, 86, 42, 119};
constexpr int Length = static_cast<int>(Codes.size());

// The position after `code` arrives at `position` (0..3). Length means the sequence completed;
// the caller then starts again from 0.
constexpr int advance(int position, int code)
{
    if (code == Codes[0])
        return 1; // a first code always (re)starts the sequence
    if (position > 0 && position < Length && code == Codes[static_cast<unsigned>(position)])
        return position + 1;
    return 0;
}

static_assert(advance(0, Codes[0]) == 1);
static_assert(advance(2, Codes[0]) == 1);
static_assert(advance(3, Codes[3]) == Length);
static_assert(advance(0, Codes[1]) == 0);

} // namespace StopSequence
