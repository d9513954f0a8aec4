// Duplicate keys of the property-list reader's open dictionaries.
#include "PlistKeys.h"

#include <string.h>

#include "../values/SimInternal.h"

namespace sim::plist {
namespace {

// Dictionaries with more keys than this find duplicates through a table.
constexpr size_t kSmallDict = 8;
constexpr uint32_t kFree = UINT32_MAX;

}  // namespace

uint32_t KeyStack::Hash(std::string_view text) { return KeyedHash(text); }

bool KeyStack::Same(const Ref &a, const Ref &b) const {
  return a.size == b.size && memcmp(text_.data() + a.offset, text_.data() + b.offset, a.size) == 0;
}

// A small dictionary compares sizes, and the bytes of keys of equal size only;
// hashing its few keys would cost more.
bool KeyStack::EndKey(DictKeys *dict) {
  Ref &key = keys_.back();
  key.size = static_cast<uint32_t>(text_.size() - key.offset);
  size_t last = keys_.size() - 1;
  if (last - dict->first < kSmallDict) {
    for (size_t i = dict->first; i < last; i++) {
      if (Same(keys_[i], key)) return false;
    }
    return true;
  }
  key.hash = Hash(Text(key));
  if (!dict->indexed) {
    dict->indexed = true;
    dict->table.assign(64, kFree);
    for (size_t i = dict->first; i < last; i++) {
      keys_[i].hash = Hash(Text(keys_[i]));
      Insert(dict, static_cast<uint32_t>(i - dict->first));
    }
  }
  size_t mask = dict->table.size() - 1;
  size_t slot = key.hash & mask;
  for (size_t probes = 0; probes < dict->table.size() && dict->table[slot] != kFree; probes++) {
    const Ref &other = keys_[dict->first + dict->table[slot]];
    if (other.hash == key.hash && Same(other, key)) return false;
    slot = (slot + 1) & mask;
  }
  Insert(dict, static_cast<uint32_t>(last - dict->first));
  return true;
}

// Adds the dictionary's KEYth key to its table, doubling the table first when
// it would be more than half full.
void KeyStack::Insert(DictKeys *dict, uint32_t key) {
  if ((size_t{key} + 1) * 2 > dict->table.size()) {
    dict->table.assign(dict->table.size() * 2, kFree);
    for (uint32_t i = 0; i < key; i++) Insert(dict, i);
  }
  size_t mask = dict->table.size() - 1;
  size_t slot = keys_[dict->first + key].hash & mask;
  for (size_t probes = 0; probes < dict->table.size() && dict->table[slot] != kFree; probes++) {
    slot = (slot + 1) & mask;
  }
  dict->table[slot] = key;
}

void KeyStack::Close(const DictKeys &dict) {
  if (keys_.size() > dict.first) text_.resize(keys_[dict.first].offset);
  keys_.resize(dict.first);
}

}  // namespace sim::plist
