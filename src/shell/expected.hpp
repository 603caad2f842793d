// VORBLIN_TRY(expr): the value of a std::expected, or return its error unchanged from the calling
// function (which returns a std::expected with the same error type). Works for expected<void, E>.
// A GNU statement expression (g++ and clang both have them): no function can return from its
// caller, and the alternative is the same three lines at every call.
//
//   auto guard = VORBLIN_TRY(InstanceGuard::acquire(id, dir));
//   VORBLIN_TRY(ensure_private_dir(dir));
//
// It returns from the enclosing function, so it belongs neither in a lambda that returns no
// expected nor in a constructor. Use it as a whole statement, a declaration's initialiser or the
// right side of an assignment, not deeper in an expression: what else of that expression has
// run when it returns is up to the compiler.
#pragma once

#include <expected>
#include <utility>

namespace vorblin::detail {

template <class T, class E> T take(std::expected<T, E>&& r)
{
    return std::move(*r);
}

template <class E> void take(std::expected<void, E>&&)
{
}

}  // namespace vorblin::detail

#define VORBLIN_TRY(...)                                                                                     \
    ({                                                                                                       \
        auto vorblin_try_ = (__VA_ARGS__);                                                                   \
        if (!vorblin_try_)                                                                                   \
            return std::unexpected(std::move(vorblin_try_).error());                                         \
        ::vorblin::detail::take(std::move(vorblin_try_));                                                    \
    })
