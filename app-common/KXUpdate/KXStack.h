// A last-in, first-out stack.  `top` and `pop` of an empty stack answer
// none (a default-made value: null for pointers, empty for strings).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

template <typename T> class KXStack {
public:
  KXStack() = default;
  explicit KXStack(uint64_t capacity) { storage_.reserve(capacity); }
  static KXStack stack() { return KXStack(); }

  void push(T value) { storage_.push_back(std::move(value)); }
  T top() const { return storage_.empty() ? T{} : storage_.back(); }
  T pop() {
    if (storage_.empty())
      return T{};
    T value = std::move(storage_.back());
    storage_.pop_back();
    return value;
  }
  void removeAllObjects() { storage_.clear(); }
  uint64_t depth() const { return storage_.size(); }
  std::string description() const { return "<KXStack depth " + std::to_string(storage_.size()) + ">"; }

private:
  std::vector<T> storage_;
};
