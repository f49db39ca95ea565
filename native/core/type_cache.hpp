// Answers about a type, kept while the type is unchanged.
#pragma once

#include <cstdint>
#include <utility>

#include "core/ref.hpp"

namespace velmora {

// Storage for a process-wide object that is ready before any code runs (constant
// initialisation, so no guard a second thread could wait on) and is never destroyed, so no
// reference it holds is released after the interpreter is gone. Each is declared constinit, so
// its construction runs at compile time and cannot throw.
template <class T>
union Immortal {
  constexpr Immortal() noexcept : value() {}
  ~Immortal() {}
  T value;
};

// A type's version tag changes whenever the type or one of its bases is modified, and no tag
// is handed out twice, so (type, tag) names one state of one class. Two ways per bucket keep
// the few classes a walk alternates between from evicting each other. The answers are about
// types alone, so one cache serves every module object; each lives in an Immortal.
template <class Value>
class TypeCache {
 public:
  constexpr TypeCache() = default;

  const Value* find(PyTypeObject* type) const noexcept {
    const unsigned int tag = tag_of(type);
    if (tag == 0) return nullptr;
    for (const Slot& slot : buckets_[index(type)].slots)
      if (slot.type == type && slot.tag == tag) return &slot.value;
    return nullptr;
  }

  // Keeps `value` for the type's current state. A type gets its tag from the first lookup of
  // an attribute on it, so callers store after such a lookup; a type without one is not kept.
  void store(PyTypeObject* type, Value value) {
    const unsigned int tag = tag_of(type);
    if (tag == 0) return;
    Bucket& bucket = buckets_[index(type)];
    bucket.slots[1] = std::move(bucket.slots[0]);
    bucket.slots[0] = Slot{type, tag, std::move(value)};
  }

 private:
  static unsigned int tag_of(PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
  }
  static size_t index(PyTypeObject* type) noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(type) * 0x9E3779B97F4A7C15ULL) >> (64U - bucket_bits));
  }

  static constexpr unsigned int bucket_bits = 7;
  struct Slot {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    Value value{};
  };
  struct Bucket {
    Slot slots[2];
  };
  Bucket buckets_[1U << bucket_bits];
};

}  // namespace velmora
