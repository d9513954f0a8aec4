// The property-list reader's elements, recognised by name without strlen or strcmp.
#ifndef ANCESTRIX_SIM_PLIST_ELEMENTS_H
#define ANCESTRIX_SIM_PLIST_ELEMENTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

namespace sim::plist {

enum class Element : uint8_t { Plist, Dict, Array, Key, String, Integer, Real, True, False, Data, Date };

constexpr const char *kElementNames[] = {"plist", "dict", "array", "key",  "string", "integer",
                                         "real",  "true", "false", "data", "date"};

inline const char *NameOf(Element element) { return kElementNames[static_cast<size_t>(element)]; }

// NAME is element E's name: compared byte by byte, the terminator too, in one
// unrolled chain that stops at the first difference, so that NAME is never read
// past its own terminator. The first byte is the caller's switch.
template <Element E, size_t... I>
bool NamedFrom1(const char *name, std::index_sequence<I...>) {
  constexpr const char *known = kElementNames[static_cast<size_t>(E)];
  return ((name[I + 1] == known[I + 1]) && ...);
}

// Sets *element to E when NAME is its name.
template <Element E>
bool Match(const char *name, Element *element) {
  constexpr size_t kLength = std::char_traits<char>::length(kElementNames[static_cast<size_t>(E)]);
  if (!NamedFrom1<E>(name, std::make_index_sequence<kLength>{})) return false;
  *element = E;
  return true;
}

// Recognises a property-list element by its name, or returns false. Inlined
// into the reader's start handler, which calls it for every element.
[[gnu::always_inline]] inline bool ElementNamed(const char *name, Element *element) {
  switch (name[0]) {
    case 'k':
      return Match<Element::Key>(name, element);
    case 's':
      return Match<Element::String>(name, element);
    case 'i':
      return Match<Element::Integer>(name, element);
    case 'd':
      return Match<Element::Dict>(name, element) || Match<Element::Data>(name, element) ||
             Match<Element::Date>(name, element);
    case 'a':
      return Match<Element::Array>(name, element);
    case 't':
      return Match<Element::True>(name, element);
    case 'f':
      return Match<Element::False>(name, element);
    case 'r':
      return Match<Element::Real>(name, element);
    case 'p':
      return Match<Element::Plist>(name, element);
    default:
      return false;
  }
}

inline bool IsLeaf(Element e) { return e != Element::Plist && e != Element::Dict && e != Element::Array; }

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_ELEMENTS_H
