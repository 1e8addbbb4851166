#include "site/key_table.h"

namespace klammerer {

size_t KeyTable::home(uint64_t key) const {
  // The keys are hashes already; the multiplication spreads the bits the
  // mask keeps.
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (entries_.size() - 1);
}

// Where `key` is, or the free entry where it would go.
size_t KeyTable::slot_of(uint64_t key) const {
  size_t mask = entries_.size() - 1;
  size_t at = home(key);
  while (entries_[at].key != EMPTY && entries_[at].key != key) at = (at + 1) & mask;
  return at;
}

void KeyTable::make_room(size_t more) {
  // At most half full, so that a search meets a free entry soon.
  size_t needed = 2 * (size_ + more);
  if (needed <= entries_.size()) return;
  size_t capacity = entries_.empty() ? 64 : entries_.size();
  while (capacity < needed) capacity *= 2;
  std::vector<Entry> old(capacity);
  old.swap(entries_);
  for (const Entry& entry : old) {
    if (entry.key != EMPTY) entries_[slot_of(entry.key)] = entry;
  }
}

uint64_t* KeyTable::find(uint64_t key) {
  if (key == EMPTY) return has_zero_ ? &zero_value_ : nullptr;
  if (entries_.empty()) return nullptr;
  Entry& entry = entries_[slot_of(key)];
  return entry.key == EMPTY ? nullptr : &entry.value;
}

void KeyTable::set(uint64_t key, uint64_t value) {
  if (key == EMPTY) {
    has_zero_ = true;
    zero_value_ = value;
    return;
  }
  Entry& entry = entries_[slot_of(key)];
  if (entry.key == EMPTY) ++size_;
  entry.key = key;
  entry.value = value;
}

void KeyTable::erase(uint64_t key) {
  if (key == EMPTY) {
    has_zero_ = false;
    return;
  }
  if (entries_.empty()) return;
  size_t mask = entries_.size() - 1;
  size_t hole = slot_of(key);
  if (entries_[hole].key == EMPTY) return;
  --size_;
  // The entries after the hole that could not sit at their home move
  // back into it, so that no search stops short of them (no tombstones).
  for (size_t at = (hole + 1) & mask; entries_[at].key != EMPTY; at = (at + 1) & mask) {
    size_t want = home(entries_[at].key);
    // Whether `want` lies cyclically in (hole, at]: then the entry stays.
    bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
    if (stays) continue;
    entries_[hole] = entries_[at];
    hole = at;
  }
  entries_[hole] = Entry();
}

}  // namespace klammerer
