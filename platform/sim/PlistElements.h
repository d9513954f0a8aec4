// The property-list reader's elements, recognised by name without strlen or strcmp.
#ifndef ANCESTRIX_SIM_PLIST_ELEMENTS_H
#define ANCESTRIX_SIM_PLIST_ELEMENTS_H

#include <stddef.h>
#include <stdint.h>

#include <utility>

namespace sim::plist {

enum class Element : uint8_t { Plist, Dict, Array, Key, String, Integer, Real, True, False, Data, Date };

constexpr const char *kElementNames[] = {"plist", "dict", "array", "key",  "string", "integer",
                                         "real",  "true", "false", "data", "date"};

inline const char *NameOf(Element element) { return kElementNames[static_cast<size_t>(element)]; }

// NAME is LITERAL: compared byte by byte, the terminator too, in one unrolled
// chain that stops at the first difference, so that NAME is never read past
// its own terminator. The first byte is the caller's switch.
template <size_t N, size_t... I>
bool IsFrom1(const char *name, const char (&literal)[N], std::index_sequence<I...>) {
  return ((name[I + 1] == literal[I + 1]) && ...);
}
template <size_t N>
bool Is(const char *name, const char (&literal)[N]) {
  return IsFrom1(name, literal, std::make_index_sequence<N - 1>{});
}

// Recognises a property-list element by its name, or returns false. Inlined
// into the reader's start handler, which calls it for every element.
[[gnu::always_inline]] inline bool ElementNamed(const char *name, Element *element) {
  Element e;
  switch (name[0]) {
    case 'k':
      e = Is(name, "key") ? Element::Key : Element::Plist;
      break;
    case 's':
      e = Is(name, "string") ? Element::String : Element::Plist;
      break;
    case 'i':
      e = Is(name, "integer") ? Element::Integer : Element::Plist;
      break;
    case 'd':
      e = Is(name, "dict")   ? Element::Dict
          : Is(name, "data") ? Element::Data
          : Is(name, "date") ? Element::Date
                             : Element::Plist;
      break;
    case 'a':
      e = Is(name, "array") ? Element::Array : Element::Plist;
      break;
    case 't':
      e = Is(name, "true") ? Element::True : Element::Plist;
      break;
    case 'f':
      e = Is(name, "false") ? Element::False : Element::Plist;
      break;
    case 'r':
      e = Is(name, "real") ? Element::Real : Element::Plist;
      break;
    case 'p':
      if (!Is(name, "plist")) return false;
      *element = Element::Plist;
      return true;
    default:
      return false;
  }
  if (e == Element::Plist) return false;
  *element = e;
  return true;
}

inline bool IsLeaf(Element e) { return e != Element::Plist && e != Element::Dict && e != Element::Array; }

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_ELEMENTS_H
