// A table of numbers keyed by numbers, for the order of turns: open
// addressing in one array, so that putting in and taking out a key makes
// no allocation once the table has room. Only making room allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace klammerer {

class KeyTable {
 public:
  // Room for `more` keys beyond those in the table; may throw
  // std::bad_alloc, and then the table is as it was.
  void make_room(size_t more);

  // The value of `key`, or nullptr where it is not in the table.
  uint64_t* find(uint64_t key);

  // Puts `key` in with `value`, or gives it that value; needs room.
  void set(uint64_t key, uint64_t value);

  void erase(uint64_t key);

  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

 private:
  struct Entry {
    uint64_t key = EMPTY;
    uint64_t value = 0;
  };
  // 0 marks a free entry; the key 0 is kept beside the array.
  static constexpr uint64_t EMPTY = 0;
  size_t home(uint64_t key) const;
  size_t slot_of(uint64_t key) const;

  std::vector<Entry> entries_;
  size_t size_ = 0;  // in entries_
  bool has_zero_ = false;
  uint64_t zero_value_ = 0;
};

}  // namespace klammerer
