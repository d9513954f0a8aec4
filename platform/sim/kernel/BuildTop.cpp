// The builder's top level: the reader's events, dispatched to the part of the
// snapshot that is open, the snapshot's top-level keys, and the refusals, of
// which the best ranked is reported.
#include <string>

#include "Builder.h"
#include "../values/SimInternal.h"

namespace sim {

using plist::Kind;
using plist::kNone;
using plist::Scalar;

namespace {

// Each name carries its article where it needs one, so that Expected reads as "expected a string,
// found data".
const char *KindName(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Real:
      return "a real";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Data:
      return "data";
    case Kind::Date:
      return "a date";
    case Kind::Array:
      return "an array";
    case Kind::Dict:
      return "a dictionary";
  }
  return "?";
}

}  // namespace

void Builder::Refuse(const Rank &rank, const Link *entry, const std::string &what) {
  // On equal ranks the earlier refusal stays. A refusal does not stop the read, so a later one may
  // still replace it: one in Classes displaces one in Faults, even if Faults came first in the
  // document.
  if (Outranked(rank)) return;
  refused_ = true;
  rank_ = rank;
  refusalAtEntry_ = entry != nullptr;
  // The link is copied, since ENTRY may point to a local of PlaceEntry or into links_, which moves
  // as it grows.
  if (entry != nullptr) refusalEntry_ = *entry;
  refusal_ = what;
}

std::string Builder::Expected(Kind wanted, Kind found) {
  return std::string("expected ") + KindName(wanted) + ", found " + KindName(found);
}

// A 32-bit status, written either as its unsigned pattern or as a signed value.
bool Builder::Status(Kind kind, const Scalar *value, const Rank &rank, const Link *entry, const std::string &path,
                     kern_return_t *status) {
  if (kind != Kind::Integer) {
    Refuse(rank, entry, path + ": " + Expected(Kind::Integer, kind));
    return false;
  }
  int64_t number = static_cast<int64_t>(value->bits);
  // Both spellings of one pattern pass: 4294967295 and -1 each end as 0xFFFFFFFF.
  if (value->flag || number < INT32_MIN || number > static_cast<int64_t>(UINT32_MAX)) {
    Refuse(rank, entry, path + ": a status must fit in 32 bits");
    return false;
  }
  // 0 is KERN_SUCCESS, which would make the faulty call look like one that worked.
  if (number == 0) {
    Refuse(rank, entry, path + ": a fault's status must not be 0");
    return false;
  }
  *status = static_cast<kern_return_t>(static_cast<uint32_t>(number));
  return true;
}

void Builder::Expect(uint64_t bytes) {
  writer_.Reserve(bytes);
  // A registry entry takes some 60 bytes of XML at the least.
  k_->entries.reserve(bytes / 64);
  // PlaceEntry appends to links_ and entries together, so both get the same estimate, 100 for 6400
  // bytes. It is no limit: both grow past it if needed.
  links_.reserve(bytes / 64);
}

void Builder::Key(std::string_view key) {
  if (skip_ > 0) return;
  Frame &frame = stack_.back();
  if (frame.part == Part::Keep) {
    writer_.Key(key);
    return;
  }
  // Counted before the value is placed, so the Place functions see key places from 1.
  frame.keys++;
  key_ = key;
  // The class enters the table at its key, so PlaceClass finds it there even when its value is of
  // the wrong kind.
  if (frame.part == Part::Classes) AddClass(key, frame.keys - 1);
}

void Builder::Value(const Scalar &value) {
  if (skip_ > 0) return;
  // The stack is empty when the whole snapshot is a single scalar, which Place then refuses.
  if (!stack_.empty() && stack_.back().part == Part::Keep) {
    writer_.Value(value);
    return;
  }
  Place(value.kind, &value);
}

void Builder::Begin(Kind kind) {
  if (skip_ > 0) {
    // Only depth is counted in a skipped value: a refused array holding a dictionary takes skip_
    // to 1, then 2, and the two Ends bring it back to 0 without popping a frame.
    skip_++;
  } else if (!stack_.empty() && stack_.back().part == Part::Keep) {
    Keep(kind, nullptr);
  } else if (!Place(kind, nullptr)) {
    skip_ = 1;
  }
}

void Builder::End() {
  if (skip_ > 0) {
    skip_--;
    return;
  }
  // Copied, because pop_back destroys the frame that the handlers below still need.
  Frame frame = stack_.back();
  stack_.pop_back();
  switch (frame.part) {
    case Part::Keep:
      // A kept container becomes a value of the one around it, whereas EndEntry stores an entry's
      // dictionary as that entry's node.
      writer_.Push(writer_.Close(frame.kind, frame.mark));
      break;
    case Part::Top:
      EndTop();
      break;
    case Part::Classes:
      EndClasses();
      break;
    case Part::Entry:
      EndEntry(frame);
      break;
    case Part::EntryFaults:
      EndEntryFaults(frame);
      break;
    // The other parts stored their values as they came and have nothing left to do.
    default:
      break;
  }
}

bool Builder::Place(Kind kind, const Scalar *value) {
  if (stack_.empty()) {
    if (kind == Kind::Dict) {
      Push(Frame{Part::Top});
      return true;
    }
    std::string what = "the snapshot: " + Expected(Kind::Dict, kind);
    // ioreg -a -r writes its entries as a top-level array.
    if (kind == Kind::Array) what += ", as in a registry dump (ioreg -a -r); " + std::string(kMakeSnapshot);
    Refuse(Rank{kRoot, 0, 0, 0}, what);
    return false;
  }
  switch (stack_.back().part) {
    case Part::Top:
      return PlaceInTop(kind);
    case Part::Classes:
      return PlaceClass(kind);
    case Part::ClassInfo:
      return PlaceClassKey(kind, value);
    case Part::Faults:
      return PlaceFault(kind, value);
    case Part::FailCall:
      return PlaceCountdown(kind, value);
    case Part::SuperclassAnswers:
      return PlaceSuperclassAnswer(kind, value);
    case Part::Entry:
      return PlaceEntryKey(kind, value);
    case Part::EntryFaults:
      return PlaceEntryFault(kind, value);
    case Part::Children:
      // An array brings no Key events, so its items are counted here, from 0. Malformed items
      // count too, which keeps the indices in a reported path true to the document.
      return PlaceEntry(kind, stack_.back().keys++);
    // Value and Begin handle a Keep frame themselves, before they call Place.
    case Part::Keep:
      break;
  }
  return false;
}

bool Builder::PlaceInTop(Kind kind) {
  if (key_ == "Classes") {
    // Set before the kind is checked: otherwise a Classes of the wrong kind would also be refused
    // as absent, and that refusal ranks first and would hide the real one.
    sawClasses_ = true;
    if (kind == Kind::Dict) {
      Push(Frame{Part::Classes});
      return true;
    }
    Refuse(Rank{kClasses, kClassesItself, 0, 0}, "Classes: " + Expected(Kind::Dict, kind));
  } else if (key_ == "Registry") {
    sawRegistry_ = true;
    return PlaceEntry(kind, kNone);
  } else if (key_ == "Faults") {
    if (kind == Kind::Dict) {
      Push(Frame{Part::Faults});
      return true;
    }
    Refuse(Rank{kFaults, 0, 0, 0}, "Faults: " + Expected(Kind::Dict, kind));
  } else if (key_ == "IOObjectClass" || key_ == "IORegistryEntryChildren") {
    // A registry entry at the top level: the whole of an ioreg -a -l dump.
    Refuse(Rank{kDump, 0, 0, 0}, "a registry dump (ioreg -a -l), not a snapshot: the top level has " +
                                     std::string(key_) + "; " + kMakeSnapshot);
  } else {
    Refuse(Rank{kTopKey, stack_.back().keys, 0, 0}, "unknown top-level key \"" + Printable(key_) + "\"");
  }
  return false;
}

void Builder::EndTop() {
  // Resolves what is left since SetClass last reached 256. If no class table was read, the lookups
  // stay pending, but then Classes was absent or of the wrong kind and the snapshot is refused.
  if (classesRead_) ResolveClasses();
  if (!sawClasses_) Refuse(Rank{kNoClasses, 0, 0, 0}, "the snapshot has no Classes");
  if (!sawRegistry_) Refuse(Rank{kNoRegistry, 0, 0, 0}, "the snapshot has no Registry");
}

bool Builder::Finish(std::string *error) {
  // On success *error is left untouched.
  if (!refused_) return true;
  *error = refusalAtEntry_ ? EntryPath(refusalEntry_) + refusal_ : refusal_;
  return false;
}

}  // namespace sim
