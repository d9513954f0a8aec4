// The faults: the boot's part that reads the snapshot's Faults dictionaries.
#include "Faults.h"

#include "Builder.h"
#include "../values/SimInternal.h"

namespace sim {

using plist::Kind;
using plist::Scalar;

bool Builder::PlaceFault(Kind kind, const Scalar *value) {
  const Frame &faults = stack_.back();
  // The key's place, from 1, ranks after the 0 used when Faults itself is no dictionary.
  Rank rank{kFaults, faults.keys, 0, 0};
  std::string path = "Faults." + Printable(key_);
  KernelFaults &k = k_->faults;
  kern_return_t status = 0;
  if (key_ == "NoRootEntry" || key_ == "NoDiagnostics") {
    if (kind != Kind::Boolean) {
      Refuse(rank, path + ": " + Expected(Kind::Boolean, kind));
      return false;
    }
    (key_ == "NoRootEntry" ? k.noRootEntry : k.noDiagnostics) = value->flag;
  } else if (key_ == "IORegistryCreateIterator" || key_ == "IteratorRelease") {
    // Status has already recorded the refusal when it returns false, and the kernel's field is
    // left as it was.
    if (!Status(kind, value, rank, nullptr, path, &status)) return false;
    (key_ == "IteratorRelease" ? k.iteratorRelease : k.createIterator) = status;
  } else if (key_ == "IteratorEndsAfter") {
    if (kind != Kind::Integer) {
      Refuse(rank, path + ": " + Expected(Kind::Integer, kind));
      return false;
    }
    int64_t n = static_cast<int64_t>(value->bits);
    // Unlike a countdown, 0 is accepted. The upper bound keeps the cast below exact: 4294967296
    // would turn into 0.
    if (value->flag || n < 0 || n > static_cast<int64_t>(UINT32_MAX)) {
      Refuse(rank, path + ": a count from 0 to 4294967295");
      return false;
    }
    k.iteratorEndsAfter = static_cast<uint32_t>(n);
  } else if (key_ == "FailCall" || key_ == "SuperclassAnswers") {
    if (kind == Kind::Dict) {
      Frame part{key_ == "FailCall" ? Part::FailCall : Part::SuperclassAnswers};
      // Copied before Push, which may move stack_ and leave the reference to this frame dangling.
      part.parentKey = faults.keys;
      Push(part);
      return true;
    }
    Refuse(rank, path + ": " + Expected(Kind::Dict, kind));
  } else {
    Refuse(rank, "Faults: unknown fault \"" + Printable(key_) + "\"");
  }
  return false;
}

bool Builder::PlaceCountdown(Kind kind, const Scalar *value) {
  const Frame &countdowns = stack_.back();
  // A countdown ranks within its FailCall key: the third countdown, with FailCall the second key
  // of Faults, gets {kFaults, 2, 3, 0}.
  Rank rank{kFaults, countdowns.parentKey, countdowns.keys, 0};
  std::optional<Op> op = CountdownOp(key_);
  // The name is checked before the value, so an unknown name with a string value is refused for
  // its name.
  if (!op) {
    Refuse(rank, "Faults.FailCall: no countdown fault for \"" + Printable(key_) + "\"");
    return false;
  }
  std::string path = "Faults.FailCall." + Printable(key_);
  if (kind != Kind::Integer) {
    Refuse(rank, path + ": " + Expected(Kind::Integer, kind));
    return false;
  }
  // Read as signed, a pattern with its top bit set is negative and is refused here, so the
  // unsigned bits passed on below are the same number.
  if (value->flag || static_cast<int64_t>(value->bits) < 1) {
    Refuse(rank, path + ": a call number from 1 to 9223372036854775807");
    return false;
  }
  // Armed as it is read: a boot that is refused disarms it.
  ArmCountdown(*op, value->bits);
  return false;
}

// A class name and the superclass that the query answers for it. The name need
// not be in the table, nor the answer: a wrong answer is the point.
bool Builder::PlaceSuperclassAnswer(Kind kind, const Scalar *value) {
  const Frame &answers = stack_.back();
  Rank rank{kFaults, answers.parentKey, answers.keys, 0};
  if (kind != Kind::String) {
    Refuse(rank, "Faults.SuperclassAnswers." + Printable(key_) + ": " + Expected(Kind::String, kind));
    return false;
  }
  // The reader refuses a key given twice, so the names are unique.
  KernelFaults &faults = k_->faults;
  // The index stores the answer's position, so the size is taken before the answer is appended:
  // the first name gets 0. The name is copied because the index keeps only a view of it.
  faults.answerFor.Add(k_->names.Copy(key_), static_cast<uint32_t>(faults.superclassAnswers.size()));
  faults.superclassAnswers.push_back(KernelFaults::SuperclassAnswer{k_->names.Copy(value->text), false});
  return false;
}

bool Builder::PlaceEntryFault(Kind kind, const Scalar *value) {
  Frame &faults = stack_.back();
  // All four places are used: the second fault in a Faults that is the third key of the entry with
  // order 4 ranks {kRegistry, 4, 3, 2}.
  Rank rank{kRegistry, faults.order, faults.parentKey, faults.keys};
  const Link *entry = &links_[faults.index];
  kern_return_t status = 0;
  if (key_ == "IOObjectGetClass" || key_ == "IOObjectRelease") {
    // The path starts at the entry, since Finish puts the entry's own path before it. The status
    // is gathered in the frame and reaches the kernel in EndEntryFaults.
    if (!Status(kind, value, rank, entry, ".Faults." + Printable(key_), &status)) return false;
    (key_ == "IOObjectGetClass" ? faults.faults.getClass : faults.faults.release) = status;
    return false;
  }
  Refuse(rank, entry, ".Faults: unknown fault \"" + Printable(key_) + "\"");
  return false;
}

void Builder::EndEntryFaults(const Frame &faults) {
  // The entry holds a position in entryFaults, so the size is read before the append. An empty
  // Faults dictionary takes a record as well.
  k_->entries[faults.index].faults = static_cast<uint32_t>(k_->entryFaults.size());
  k_->entryFaults.push_back(faults.faults);
}

}  // namespace sim
