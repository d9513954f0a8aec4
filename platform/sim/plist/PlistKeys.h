// The keys of the property-list reader's open dictionaries, and their duplicates.
//
// A duplicate is found by size in a small dictionary and by hash through a table
// in a large one, so that a key's bytes are compared only with a likely equal's.
#ifndef ANCESTRIX_SIM_PLIST_KEYS_H
#define ANCESTRIX_SIM_PLIST_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim::plist {

// One open dictionary's share of the keys. It is kept when the dictionary ends,
// so that its table is allocated once per depth, not once per dictionary.
struct DictKeys {
  size_t first = 0;             // its keys begin here in KeyStack
  bool indexed = false;         // its keys are in `table`
  std::vector<uint32_t> table;  // open addressing over its keys, at most half full
};

class KeyStack {
 public:
  void Open(DictKeys *dict) {
    dict->first = keys_.size();
    dict->indexed = false;
  }
  void BeginKey() { keys_.push_back(Ref{0, 0, text_.size()}); }
  void Append(std::string_view text) { text_.append(text); }
  // Ends the key begun last. False when DICT already has it.
  bool EndKey(DictKeys *dict);
  // The last key; it stays valid until the next BeginKey().
  std::string_view Last() const { return Text(keys_.back()); }
  void Close(const DictKeys &dict);

 private:
  struct Ref {
    uint32_t hash;  // once its dictionary has a table
    uint32_t size;
    uint64_t offset;  // in text_
  };

  std::string_view Text(const Ref &key) const { return std::string_view(text_).substr(key.offset, key.size); }
  static uint32_t Hash(std::string_view text);
  bool Same(const Ref &a, const Ref &b) const;
  void Insert(DictKeys *dict, uint32_t key);

  std::vector<Ref> keys_;  // innermost dictionary's last
  std::string text_;
};

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_KEYS_H
