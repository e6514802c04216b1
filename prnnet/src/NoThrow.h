// No exception may cross the library's boundary: an export whose body can
// allocate runs it through noThrow and reports a failure instead.
#pragma once

namespace prnnet {

template<class Body> int noThrow(int failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

} // namespace prnnet
