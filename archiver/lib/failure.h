// How archiver code reports a failure: as a value, never by throwing.
//
// Most failures of the archivers are not the end of a run: pkunzip reports
// a refused or damaged entry and goes on with the next one, a worker thread
// hands the writer the reason one piece could not be compressed, and only
// the command decides what ends a run and which words stand before the
// reason ("pkzip: D:\A.ZIP: ..."). A returned value carries the reason
// across threads and up to that decision without unwinding, and a
// [[nodiscard]] result cannot be dropped by accident.
//
// The platform layer (Dos) throws RunError; archiver code asks it for the
// value forms (Dos::LookUpHostPath) where it needs only an answer. ProgramMain still
// catches what nothing else does (a bad start-up environment, an exhausted
// memory) and prints it as the one-line reason.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/os/posix.h"

namespace kx::zip {

// Why something failed, as the messages show it ("write failed: No space
// left on device", "refused: absolute path").
struct Failure {
  std::string reason;
  int err = 0;  // the errno behind it, 0 when there is none
};

// A failure for an errno: the words, then the system's text for it (or
// the POSIX layer's own, such as "not a regular file").
inline Failure ErrnoFailure(std::string words, int err) {
  return Failure{std::move(words) + posix::ErrorText(err), err};
}

// A value, or the failure that prevented it.
template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure failure) : v_(std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// Success with nothing to give, or a failure. A success takes the room of
// one pointer, since a run keeps one result for each of many entries.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::make_unique<Failure>(std::move(failure))) {}
  Result(const Result& other)
      : failure_(other.failure_ ? std::make_unique<Failure>(*other.failure_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& other) {
    if (this != &other)
      failure_ = other.failure_ ? std::make_unique<Failure>(*other.failure_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;
  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { return *failure_; }

 private:
  std::unique_ptr<Failure> failure_;
};

}  // namespace kx::zip
