// TOutcome<T>: how a typed task ended, as its continuation sees it: its
// value, the exception it threw, or "cancelled". Exactly one of the three.
//
//   [](velmora::TOutcome<int> Sum) {
//       if (Sum.Cancelled()) return;   // or: Sum.Get() throws TTaskCancelled
//       Show(Sum.Get());               // rethrows what the task threw
//   }
//
// Cancelled is a state of its own, never a value: Get() throws
// TTaskCancelled for it, which no task's own exception can be mistaken for.
#pragma once

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

class TTaskCancelled : public std::runtime_error {
public:
    TTaskCancelled() : std::runtime_error("velmora: the task was cancelled") {}
};

template <class T>
class TOutcome {
    // void tasks keep an empty value.
    using TStored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct TCancelledTag {};

public:
    static TOutcome Cancel() { return TOutcome(TCancelledTag{}); }
    static TOutcome Fail(std::exception_ptr Error) { return TOutcome(std::move(Error)); }
    template <class... TArgs>
    static TOutcome Succeed(TArgs&&... Args) {
        return TOutcome(std::in_place_type<TStored>, std::forward<TArgs>(Args)...);
    }

    bool HasValue() const noexcept { return std::holds_alternative<TStored>(FState); }
    bool Failed() const noexcept { return std::holds_alternative<std::exception_ptr>(FState); }
    bool Cancelled() const noexcept { return std::holds_alternative<TCancelledTag>(FState); }

    // The exception the task threw, or null.
    std::exception_ptr Error() const noexcept {
        const auto* Error = std::get_if<std::exception_ptr>(&FState);
        return Error != nullptr ? *Error : nullptr;
    }

    // The value; rethrows the task's exception, or throws TTaskCancelled.
    decltype(auto) Get() & {
        Check();
        if constexpr (!std::is_void_v<T>) return std::get<TStored>(FState);
    }
    decltype(auto) Get() && {
        Check();
        if constexpr (!std::is_void_v<T>) return T(std::move(std::get<TStored>(FState)));
    }

private:
    explicit TOutcome(TCancelledTag Tag) : FState(Tag) {}
    explicit TOutcome(std::exception_ptr Error) : FState(std::move(Error)) {}
    template <class... TArgs>
    explicit TOutcome(std::in_place_type_t<TStored> Type, TArgs&&... Args)
        : FState(Type, std::forward<TArgs>(Args)...) {}

    void Check() const {
        if (const auto* Error = std::get_if<std::exception_ptr>(&FState)) std::rethrow_exception(*Error);
        if (Cancelled()) throw TTaskCancelled();
    }

    std::variant<TCancelledTag, TStored, std::exception_ptr> FState;
};

}  // namespace velmora
