// Engine failures are values holding one complete Chinese sentence; no exception crosses an
// engine operation and there are no error codes.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tagwright::dicomcore {

// Carries the outcome of a step, a value or an Error, up to whoever reports it. Both convert to
// Result implicitly, so a step simply returns one or the other, and the caller tests the result
// before it reads value() or error(). The macros at the end make that test and return the Error
// from the enclosing function, whose return type must therefore accept an Error.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T> class [[nodiscard]] Result {
public:
    // The alternative is chosen by position, not by type: index 0 is success, index 1 failure.
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return m_v.index() == 0; }
    bool ok() const { return m_v.index() == 0; }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // On a success this throws std::bad_variant_access, as value() does on a failure.
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

// "Error or none": the shape of the checks that produce nothing but a verdict.
template <> class [[nodiscard]] Result<void> {
public:
    // Success, so a check ends with "return {};".
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    explicit operator bool() const { return !m_failed; }
    bool ok() const { return !m_failed; }
    const Error& error() const { return m_error; }

private:
    Error m_error;
    // A flag of its own, so that an Error with an empty message still counts as a failure.
    bool m_failed = false;
};

using Status = Result<void>;

} // namespace tagwright::dicomcore

// Two steps, so that __LINE__ expands to its number before it is pasted.
#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Passes the first failure on unchanged, as every engine step does.
#define TW_TRY(expr)                                                                               \
    do {                                                                                           \
        if (auto tw_status_ = (expr); !tw_status_)                                                 \
            return tw_status_.error();                                                             \
    } while (false)

// Not wrapped in a block, because lhs may declare a variable that must stay in scope; so it cannot
// be the unbraced body of an if.
#define TW_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                         \
    auto tmp = (expr);                                                                             \
    if (!tmp)                                                                                      \
        return tmp.error();                                                                        \
    lhs = std::move(tmp).value()

#define TW_TRY_ASSIGN(lhs, expr) TW_TRY_ASSIGN_IMPL(TW_CONCAT(tw_result_, __LINE__), lhs, expr)
