#pragma once
// The result of an asynchronous service operation: a value, or the error it failed with.
// Completions receive one on the GUI thread.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace parlowen {

template <typename T>
class Outcome {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Outcome success(Value value = {}) { return Outcome(std::move(value)); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    // Runs work and keeps its result or the exception it threw.
    template <typename Work>
    static Outcome capture(Work&& work) {
        try {
            if constexpr (std::is_void_v<T>) {
                std::forward<Work>(work)();
                return success();
            } else {
                return success(std::forward<Work>(work)());
            }
        } catch (...) {
            return failure(std::current_exception());
        }
    }

    bool ok() const { return std::holds_alternative<Value>(state_); }
    // The value; rethrows the error when there is none.
    Value& value() {
        if (!ok()) std::rethrow_exception(error());
        return std::get<Value>(state_);
    }
    const Value& value() const {
        if (!ok()) std::rethrow_exception(error());
        return std::get<Value>(state_);
    }
    std::exception_ptr error() const {
        const auto* e = std::get_if<std::exception_ptr>(&state_);
        return e ? *e : nullptr;
    }

  private:
    explicit Outcome(Value value) : state_(std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : state_(std::move(error)) {}

    std::variant<Value, std::exception_ptr> state_;
};

template <typename T>
using Completion = std::function<void(Outcome<T>)>;

// Calls done when there is one; callers that do not care pass an empty completion.
template <typename T>
void complete(const Completion<T>& done, Outcome<T> outcome) {
    if (done) done(std::move(outcome));
}

}  // namespace parlowen
