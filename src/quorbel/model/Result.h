#pragma once

// What a step of an update run hands back: its value, or why it failed.
// The engine's steps never throw for an expected failure; they return a
// TResult, and the legacy codes follow from the failure's kind in one place
// (CodeOf, UpdateReport.h).

#include <utility>
#include <variant>

#include "quorbel/model/Problem.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// A failed step: how its type ends, and the problem to show.
struct TFailure {
    TTypeResult Result = TTypeResult::Damaged;
    TProblem Problem;

    bool Stopped() const {
        return Result == TTypeResult::Stopped || Result == TTypeResult::StoppedAfterDownload ||
               Result == TTypeResult::DescriptorStopped;
    }
};

// A value of T, or a TFailure. C++20 has no std::expected; this is as much
// of one as the engine needs.
template <class T>
class TResult {
  public:
    TResult(T value) : fState(std::move(value)) {}             // NOLINT: a value converts
    TResult(TFailure failure) : fState(std::move(failure)) {}  // NOLINT: so does a failure

    bool Ok() const { return fState.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() { return std::get<0>(fState); }
    const T& Value() const { return std::get<0>(fState); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    const TFailure& Failure() const { return std::get<1>(fState); }

  private:
    std::variant<T, TFailure> fState;
};

// A step that has no value of its own to hand back.
struct TDone {};

}  // namespace qb
