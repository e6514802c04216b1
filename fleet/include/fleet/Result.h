// Results of the fleet libraries: a value or the text of what went wrong.
#pragma once

#include <optional>
#include <string>

namespace fleet {

template<class T> struct Result
{
    std::optional<T> value;
    std::string error;

    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    T& operator*() { return *value; }
    const T* operator->() const { return &*value; }
    T* operator->() { return &*value; }
};

// Success, or the text of what went wrong.
struct Status
{
    std::string error;
    explicit operator bool() const { return error.empty(); }
};

} // namespace fleet
