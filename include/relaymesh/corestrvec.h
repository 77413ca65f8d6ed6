/// A sequence of strings: a `std::vector` that can be joined.
///
/// Ownership: the vector owns its strings; copies are deep.
/// Threading: any number of threads may read one; changing it needs exclusive access.
/// Layer: common
#pragma once

#include <relaymesh/corestring.h>

#include <vector>

namespace CORE {

template <class T>
class corestrvec : public std::vector<corestring<T>> {
public:
    using std::vector<corestring<T>>::vector;

    /// The elements, each up to its first zero, with `separator` between them. Empty elements at the front leave no
    /// trace; later ones leave their separator.
    [[nodiscard]] corestring<T> join(T separator) const {
        corestring<T> joined;
        for (const corestring<T>& element : *this) {
            if (!joined.empty()) joined << separator;
            joined << element.c_str();
        }
        return joined;
    }
};

}  // namespace CORE
