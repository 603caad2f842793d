// Stand-in for <expected>, used only when clang-tidy analyses the code. clang 14 cannot
// compile libstdc++ 12's std::expected (it lacks conditionally trivial special members and
// defines __cpp_concepts too low), so the analysis would drown in false compile errors. This
// header is forced in with -include, claims the real header's include guard, and provides the
// small part of the interface the code base uses. It is never part of a build.
#pragma once

// Models a result that is either a value or an error. unexpected wraps an error so that its type
// alone tells expected to enter the error state; unexpect does the same for errors built in place.
// The primary expected keeps both alternatives in a variant whose index is the only record of the
// state, while the void specialisation pairs an error with a flag. Callers test has_value() or the
// bool conversion first, then read the value or the error. and_then and transform make that test
// themselves and pass an error on without calling their function.
#define _GLIBCXX_EXPECTED 1

#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E> class unexpected {
public:
    constexpr explicit unexpected(const E& e) noexcept(is_nothrow_copy_constructible_v<E>) : error_(e) { }
    constexpr explicit unexpected(E&& e) noexcept(is_nothrow_move_constructible_v<E>) : error_(std::move(e))
    {
    }
    // Excluding unexpected itself leaves copies and moves to the implicit constructors instead of
    // trying to build E from a whole wrapper.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>,
                 unexpected> && is_constructible_v<E, Err>) constexpr explicit unexpected(Err&&
            e) noexcept(is_nothrow_constructible_v<E, Err>)
        : error_(std::forward<Err>(e))
    {
    }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};
// Taking E by value decays arrays: unexpected("x") becomes unexpected<const char*>, from which an
// expected<T, std::string> then builds its string.
template <class E> unexpected(E) -> unexpected<E>;

template <class E> class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) { }
    const E& error() const noexcept { return error_; }

private:
    E error_;
};

struct unexpect_t {
    // Being explicit keeps a bare {} argument from turning into this tag.
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect {};

template <class T, class E> class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires is_default_constructible_v<T> : state_(in_place_index<0>) { }
    // Implicit, so a function can simply return its value. Excluding expected itself keeps copies
    // from being taken for a new value.
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>) constexpr expected(
        U&& v) noexcept(is_nothrow_constructible_v<T, U>)
        : state_(in_place_index<0>, std::forward<U>(v))
    {
    }
    // G may differ from E as long as E can be built from it. Naming index 1 makes this an error
    // even when T and E are the same type.
    template <class G>
    constexpr expected(const unexpected<G>& u) noexcept(is_nothrow_constructible_v<E, const G&>)
        : state_(in_place_index<1>, u.error())
    {
    }
    template <class G>
    constexpr expected(unexpected<G>&& u) noexcept(is_nothrow_constructible_v<E, G>)
        : state_(in_place_index<1>, std::move(u).error())
    {
    }
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args)
        : state_(in_place_index<0>, std::forward<Args>(args)...)
    {
    }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : state_(in_place_index<1>, std::forward<Args>(args)...)
    {
    }

    constexpr bool has_value() const noexcept { return state_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // get_if gives null in the error state, so has_value() must be true before any dereference.
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }
    // Unlike operator*, this checks the state: std::get throws when no value is held.
    constexpr T& value() & { return std::get<0>(state_); }
    constexpr const T& value() const& { return std::get<0>(state_); }
    constexpr T&& value() && { return std::get<0>(std::move(state_)); }
    // Valid only in the error state; with a value held, get_if<1> gives null.
    constexpr E& error() & noexcept { return *std::get_if<1>(&state_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&state_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }
    template <class U> constexpr T value_or(U&& other) const&
    {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }
    // Works from either state: the old value or error is destroyed and the object then holds a
    // value.
    template <class... Args> constexpr T& emplace(Args&&... args)
    {
        return state_.template emplace<0>(std::forward<Args>(args)...);
    }
    // The function must itself return an expected, whose error type can be built from E. On an
    // error it is not called, and the error is copied into the new result.
    template <class F> constexpr auto and_then(F&& f) &
    {
        using R = remove_cvref_t<invoke_result_t<F, T&>>;
        return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
    }
    template <class F> constexpr auto and_then(F&& f) &&
    {
        using R = remove_cvref_t<invoke_result_t<F, T&&>>;
        return has_value() ? std::invoke(std::forward<F>(f), std::move(**this))
                           : R(unexpect, std::move(error()));
    }
    // Wraps the plain result again: doubling a held 4 gives an expected holding 8, while an error
    // "x" stays "x".
    template <class F> constexpr auto transform(F&& f) const&
    {
        using U = remove_cv_t<invoke_result_t<F, const T&>>;
        return has_value() ? expected<U, E>(std::invoke(std::forward<F>(f), **this))
                           : expected<U, E>(unexpect, error());
    }

private:
    variant<T, E> state_;
};

// With no value to store, success is just the cleared flag.
template <class E> class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;
    template <class G> constexpr expected(const unexpected<G>& u) : error_(u.error()), has_error_(true) { }
    template <class G> constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()), has_error_(true)
    {
    }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : error_(std::forward<Args>(args)...), has_error_(true)
    {
    }
    constexpr bool has_value() const noexcept { return !has_error_; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept { }
    constexpr void value() const { }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    // Exists on success too, so E must be default constructible; only has_error_ tells whether it
    // means anything.
    E error_ {};
    bool has_error_ = false;
};

}  // namespace std
