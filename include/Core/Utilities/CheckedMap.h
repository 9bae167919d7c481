#pragma once

#include <map>
#include <stdexcept>

namespace Hexlume {

/// An ordered map whose `at` reports a missing key with the library's own
/// text, "invalid map<K, T> key", the same on every standard library.
template <class Key, class Value, class Compare = std::less<Key>>
class CheckedMap : public std::map<Key, Value, Compare> {
public:
    using std::map<Key, Value, Compare>::map;

    const Value &at(const Key &key) const
    {
        auto it = this->find(key);
        if (it == this->end())
            throw std::out_of_range("invalid map<K, T> key");
        return it->second;
    }

    Value &at(const Key &key)
    {
        auto it = this->find(key);
        if (it == this->end())
            throw std::out_of_range("invalid map<K, T> key");
        return it->second;
    }
};

} // namespace Hexlume
