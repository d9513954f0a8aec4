// The compact tree of kept values: one node per value, text in one arena.
#include <string.h>

#include "Plist.h"

namespace sim::plist {

double Document::Real(uint32_t node) const {
  double value;
  uint64_t bits = nodes[node].payload;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// A linear scan that returns the first match.
uint32_t Document::Find(uint32_t dict, std::string_view key) const {
  uint32_t count = nodes[dict].count;
  for (uint32_t i = 0; i < count; i++) {
    if (Text(Key(dict, i)) == key) return Value(dict, i);
  }
  return kNone;
}

// These are estimates, not limits: the containers still grow past them.
void TreeWriter::Reserve(uint64_t bytes) {
  // Untouched reserved pages cost no memory; a vector that outgrows its room
  // would hold its old and new copies at once.
  doc_->nodes.reserve(bytes / 24);
  doc_->kids.reserve(bytes / 24);
  doc_->arena.reserve(bytes / 5);
}

uint32_t TreeWriter::AddText(Kind kind, std::string_view text) {
  uint64_t offset = doc_->arena.size();
  doc_->arena.append(text);
  return AddNode(kind, false, static_cast<uint32_t>(text.size()), offset);
}

// The size, middle byte and last byte pick one of 256 slots. A collision only replaces the slot's
// node, since the whole text is compared before a node is shared. One key node may therefore
// appear under many dictionaries.
void TreeWriter::Key(std::string_view key) {
  uint32_t digest = static_cast<uint32_t>(key.size()) * 0x9e3779b1u;
  if (!key.empty()) {
    digest ^= static_cast<uint8_t>(key[key.size() / 2]) * 0x85ebca6bu;
    digest ^= static_cast<uint8_t>(key.back()) * 0xc2b2ae35u;
  }
  uint32_t &recent = recentKeys_[(digest >> 24) & 255];
  if (recent == kNone || doc_->Text(recent) != key) recent = AddText(Kind::String, key);
  pending_.push_back(recent);
}

void TreeWriter::Value(const Scalar &value) {
  switch (value.kind) {
    case Kind::String:
    case Kind::Data:
    case Kind::Date:
      pending_.push_back(AddText(value.kind, value.text));
      return;
    default:
      pending_.push_back(AddNode(value.kind, value.flag, 0, value.bits));
      return;
  }
}

// Inner containers must be closed first, because their items lie above this mark on the same
// stack. The children are copied as one contiguous run, which lets Item, Key and Value index from
// a single offset. A dictionary's four pending nodes, key and value twice, give a count of 2.
uint32_t TreeWriter::Close(Kind kind, size_t mark) {
  size_t children = pending_.size() - mark;
  uint64_t offset = doc_->kids.size();
  doc_->kids.insert(doc_->kids.end(), pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
  pending_.resize(mark);
  return AddNode(kind, false, static_cast<uint32_t>(kind == Kind::Dict ? children / 2 : children), offset);
}

}  // namespace sim::plist
