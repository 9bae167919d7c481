#pragma once

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace Hexlume {

/// Element `pos` of a vector; a position past the end is reported as
/// std::out_of_range "invalid vector subscript", whatever the standard library.
template <class T, class Alloc>
const T &checked_element(const std::vector<T, Alloc> &values, std::size_t pos)
{
    if (pos >= values.size())
        throw std::out_of_range("invalid vector subscript");
    return values[pos];
}

/// The value stored under `key`; a missing key is reported as
/// std::out_of_range "invalid unordered_map<K, T> key", whatever the standard library.
template <class Key, class Value, class Hash, class Equal, class Alloc>
const Value &checked_lookup(const std::unordered_map<Key, Value, Hash, Equal, Alloc> &map,
                            const Key &key)
{
    auto it = map.find(key);
    if (it == map.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

} // namespace Hexlume
