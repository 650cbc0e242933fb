#pragma once

#include <type_traits>
#include <utility>
#include <variant>

// A value or the error that prevented it: the store reports failures as values.
template <class T, class E> class Expected {
public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : m_state(std::in_place_index<1>, std::move(error)) {}
    // Any narrower error (e.g. a DatabaseError where a StoreError is expected).
    template <class U>
    requires(std::is_constructible_v<E, U> && !std::is_constructible_v<T, U> &&
             !std::is_same_v<std::remove_cvref_t<U>, E>) Expected(U&& error)
        : m_state(std::in_place_index<1>, E(std::forward<U>(error))) {}

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

// An operation without a result value: success, or the error.
template <class E> class Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : m_error(std::move(error)), m_failed(true) {}
    template <class U>
    requires(std::is_constructible_v<E, U> && !std::is_same_v<std::remove_cvref_t<U>, E>) Expected(U&& error)
        : m_error(std::forward<U>(error)), m_failed(true) {}

    bool hasValue() const { return !m_failed; }
    explicit operator bool() const { return hasValue(); }
    const E& error() const { return m_error; }

private:
    E m_error{};
    bool m_failed = false;
};
