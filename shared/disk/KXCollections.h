// Collection helpers shared by the map model and the operations: binary
// search and sorted insertion with a comparison function, bounds-checked
// element access, Boolean look-ups in dictionaries.
//
// A comparison function takes (element, searched object, context) and
// answers -1 when the element sorts before the object, 0 when they are equal
// and 1 when it sorts after; any other answer is a programming error.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/plist/plist.h"

namespace kx {

// Bisection over a sorted array: true and the index of an equal element, or
// false and the index where the object would be inserted to keep the order.
template <class T, class U, class Compare>
bool find(const std::vector<T> &array, const U &object, Compare compare, void *context, size_t *index) {
  size_t low = 0, high = array.size();
  while (low != high) {
    const size_t middle = low + (high - low) / 2;
    const int order = compare(array[middle], object, context);
    if (order == 0) {
      if (index)
        *index = middle;
      return true;
    }
    KX_ASSERT(order == 1 || order == -1);
    if (order == 1)
      high = middle;
    else
      low = middle + 1;
  }
  if (index)
    *index = low;
  return false;
}

// Inserts the object at the index find answers.
template <class T, class Compare>
void insertObject(std::vector<T> &array, const T &object, Compare compare, void *context) {
  size_t index = 0;
  kx::find(array, object, compare, context, &index);
  array.insert(array.begin() + static_cast<std::ptrdiff_t>(index), object);
}

// The element at the index, or null when the index is not below the count.
template <class T> const T *safeObjectAtIndex(const std::vector<T> &array, size_t index) {
  return index < array.size() ? &array[index] : nullptr;
}

// The Boolean value of the object for the key (false when there is none):
// booleans as they are, numbers when not zero, strings as users type them
// ("YES", "true", "1").
bool boolForKey(const plist::Dictionary &dictionary, const std::string &key);

// Stores `object` in the dictionary under the key.
template <class V, class O> void addToDictionary(const O &object, std::map<std::string, V> &dictionary,
                                                 const std::string &key) {
  dictionary[key] = V(object);
}

} // namespace kx
