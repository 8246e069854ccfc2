#pragma once
// Process-wide replaceable backends (environment, clock, random, OS facilities).
// Production code asks `Backend<T>::get()`; tests install a fake for a scope with
// `ScopedBackend<T>`. The default backend is created on first use.

#include <utility>

namespace mewlark {

template <class T>
struct DefaultBackend;  // specialised per facility: static T& instance();

template <class T>
class Backend {
 public:
  static T& get() {
    T* current = slot();
    return current ? *current : DefaultBackend<T>::instance();
  }
  static T* exchange(T* next) { return std::exchange(slot(), next); }

 private:
  static T*& slot() {
    static T* current = nullptr;
    return current;
  }
};

template <class T>
class ScopedBackend {
 public:
  explicit ScopedBackend(T& replacement) : previous_(Backend<T>::exchange(&replacement)) {}
  ~ScopedBackend() { Backend<T>::exchange(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  T* previous_;
};

}  // namespace mewlark
