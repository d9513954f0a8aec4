// The property-list reader's scalars (integers, reals, data, dates), read from text.
//
// Each Read function returns false and sets *error to what is wrong when the
// text is not what its element claims.
#ifndef ANCESTRIX_SIM_PLIST_SCALARS_H
#define ANCESTRIX_SIM_PLIST_SCALARS_H

#include <string>
#include <string_view>

#include "Plist.h"

namespace sim::plist {

inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view Trim(std::string_view s);
// True when S holds nothing but XML white space.
inline bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!IsXmlSpace(c)) return false;
  }
  return true;
}

bool ReadInteger(std::string_view text, Scalar *out, std::string *error);
bool ReadReal(std::string_view text, Scalar *out, std::string *error);
// The decoded bytes go to *bytes, which out->text then views.
bool ReadData(std::string_view text, std::string *bytes, Scalar *out, std::string *error);
bool ReadDate(std::string_view text, Scalar *out, std::string *error);

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_SCALARS_H
