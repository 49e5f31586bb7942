// The framework's value lists: positions are counted from 1.
//
// KVXListVal<T> keeps values in order. Position 1 is the first element and
// Size() the last; a position outside 1..Size() is a programming error and
// aborts rather than reading past the list. KVXListValKVXUnicodeString is the
// list of texts; lists of object pointers do not own what they point to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "KVXUnicodeString.h"

template <typename T>
class KVXListVal {
public:
    KVXListVal() = default;
    KVXListVal(std::initializer_list<T> values) : items_(values) {}

    int Size() const noexcept { return static_cast<int>(items_.size()); }
    bool IsEmpty() const noexcept { return items_.empty(); }

    T& operator[](int position) { return items_[index(position)]; }
    const T& operator[](int position) const { return items_[index(position)]; }

    void Append(const T& value) { items_.push_back(value); }
    void Append(T&& value) { items_.push_back(std::move(value)); }
    // Appends every element of another list, in order.
    void Append(const KVXListVal& other) { items_.insert(items_.end(), other.items_.begin(), other.items_.end()); }
    // Inserts before `position` (Size() + 1 appends).
    void InsertAt(int position, T value) {
        if (position == Size() + 1) {
            items_.push_back(std::move(value));
            return;
        }
        items_.insert(items_.begin() + index(position), std::move(value));
    }
    void RemovePosition(int position) { items_.erase(items_.begin() + index(position)); }
    void RemoveAll() noexcept { items_.clear(); }
    // Position of the first element equal to `value`, 0 when none is.
    int Locate(const T& value) const {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == value) return static_cast<int>(i) + 1;
        return 0;
    }

    bool operator==(const KVXListVal& other) const = default;

    auto begin() noexcept { return items_.begin(); }
    auto end() noexcept { return items_.end(); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    size_t index(int position) const {
        if (position < 1 || position > Size()) {
            std::fprintf(stderr, "KVXListVal: position %d outside 1..%d\n", position, Size());
            std::abort();
        }
        return static_cast<size_t>(position - 1);
    }
    std::vector<T> items_;
};

using KVXListValKVXUnicodeString = KVXListVal<KVXUnicodeString>;
