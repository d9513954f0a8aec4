// The property-list reader's checks of what it reads, and its reports.
//
// Expat checks that the XML is well formed and its text is UTF-8; this file
// checks only property-list elements, a key before every dictionary value and a
// value after every key, no duplicate keys, and passes each key, value and
// container on to the handler as it ends or begins. Its refusals carry the
// place that expat gives, or the place of the text they quote.
#include "PlistReader.h"

#include <string.h>

#include "PlistScalars.h"
#include "../values/SimInternal.h"

namespace sim::plist {

// Expat's own refusal, at its place, even after text where none may stand:
// whether expat hands over such text before it meets the fault after it
// depends on where the input was cut into chunks.
bool Reader::Report() {
  strayPending_ = false;
  if (error_.empty() && haveRoot_) {
    error_ = "line " + std::to_string(afterLine_) + ", column " + std::to_string(afterColumn_ + 1) +
             ": junk after document element";
  }
  if (error_.empty()) SetError(XML_ErrorString(XML_GetErrorCode(parser_)));
  return false;
}

void Reader::SetError(const std::string &what) {
  if (!error_.empty()) return;
  if (strayPending_) {
    error_ = "line " + std::to_string(strayLine_) + ", column " + std::to_string(strayColumn_ + 1) + ": " + what;
    return;
  }
  error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " + what;
}

bool Reader::Fail(const std::string &what) {
  if (error_.empty()) {
    if (parser_ != nullptr) {
      // Text where none may stand came before whatever else is wrong.
      SetError(strayPending_ ? TextRefusal() : what);
      XML_StopParser(parser_, XML_FALSE);
    } else {
      error_ = what;
    }
  }
  return false;
}

void Reader::RefuseElement(const char *name, bool root) {
  if (root) {
    Fail("not a property list: the root element is <" + Printable(name) + ">");
  } else {
    Fail("unknown element <" + Printable(name) + ">");
  }
}

// Whether ELEMENT may stand where it begins, as Placed() decides, without
// building a refusal: the common case, checked inline.
bool Reader::Fits(Element element) {
  const Frame &parent = Top();
  if (element == Element::Plist || (!IsLeaf(element) && depth_ > kMaxDepth)) return false;
  switch (parent.element) {
    case Element::Dict:
      return (element == Element::Key) != parent.haveKey;
    case Element::Array:
      return element != Element::Key;
    case Element::Plist:
      return element != Element::Key && !parent.hasValue;
    default:
      return false;
  }
}

// Whether ELEMENT, named NAME, may stand where it begins.
bool Reader::Placed(const char *name, Element element) {
  Frame &parent = Top();
  if (IsLeaf(parent.element)) return Fail("element <" + Printable(name) + "> inside <" + NameOf(parent.element) + ">");
  if (element == Element::Plist) return Fail("<plist> inside a property list");
  if (parent.element == Element::Dict) {
    if (element == Element::Key && parent.haveKey) {
      RefuseKeyWithoutValue();
      return false;
    }
    if (element != Element::Key && !parent.haveKey) {
      return Fail(std::string("a <") + name + "> value without a key in a dictionary");
    }
  } else if (element == Element::Key) {
    return Fail(std::string("a <key> inside <") + NameOf(parent.element) + ">");
  } else if (parent.element == Element::Plist && parent.hasValue) {
    return Fail("the property list holds more than one value");
  }
  // The plist element itself is one level; containers are the rest.
  if (!IsLeaf(element) && depth_ > kMaxDepth) {
    return Fail("containers nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  return true;
}

void Reader::Start(const char *name) {
  if (Failed()) return;
  Element element = Element::Plist;
  bool known = ElementNamed(name, &element);
  if (depth_ == 0) {
    if (!known || element != Element::Plist) {
      RefuseElement(name, true);
      return;
    }
  } else if (!known) {
    RefuseElement(name, false);
    return;
  } else if (!Fits(element) && !Placed(name, element)) {
    return;
  }
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame &frame = frames_[depth_++];
  frame.element = element;
  frame.haveKey = false;
  frame.hasValue = false;
  text_.clear();
  if (element == Element::Key) keys_.BeginKey();
  if (element == Element::Dict) {
    keys_.Open(&frame.keys);
    handler_->Begin(Kind::Dict);
  }
  if (element == Element::Array) handler_->Begin(Kind::Array);
}

// Most text is the blank between elements: that path, and the text of keys and
// scalars, stay short; a refusal is made out of line.
void Reader::Text(std::string_view text) {
  if (depth_ == 0 || Failed()) return;
  Element element = Top().element;
  if (element == Element::Key) {
    keys_.Append(text);
  } else if (IsLeaf(element) && element != Element::True && element != Element::False) {
    text_.append(text);
  } else if (strayPending_ || !IsBlank(text)) {
    RefuseText(element, text);
  }
}

void Reader::RefuseText(Element element, std::string_view text) {
  if (!strayPending_) {
    // The place of its first byte that is not blank, from the piece's own place
    // and its blanks, whatever piece the run's blanks began in. Expat hands each
    // line end over as a piece of its own, so the blanks are on the piece's line.
    strayPending_ = true;
    strayIn_ = element;
    strayLine_ = XML_GetCurrentLineNumber(parser_);
    strayColumn_ = XML_GetCurrentColumnNumber(parser_);
    while (IsXmlSpace(text.front())) {  // the piece is not blank
      strayColumn_++;
      text.remove_prefix(1);
    }
  }
  size_t room = kStrayKept - stray_.size();
  stray_.append(text.substr(0, room));
  if (text.size() > room && !IsBlank(text.substr(room))) strayMore_ = true;
}

std::string Reader::TextRefusal() const {
  if (IsLeaf(strayIn_)) return std::string("text inside <") + NameOf(strayIn_) + "/>";
  // Beyond the kept bytes the quote is cut in any case.
  return "text \"" + Printable(strayMore_ ? std::string_view(stray_) : Trim(stray_)) + "\" outside any value";
}

void Reader::End() {
  if (Failed()) return;
  if (strayPending_) {
    Fail(TextRefusal());
    return;
  }
  Element element = Top().element;
  depth_--;
  switch (element) {
    case Element::Plist:
      if (!frames_[depth_].hasValue) {
        Fail("the property list holds no value");
        return;
      }
      haveRoot_ = true;
      StartAfterRoot();
      return;
    case Element::Key:
      AddKey();
      return;
    case Element::Dict: {
      const Frame &dict = frames_[depth_];
      if (dict.haveKey) {
        RefuseKeyWithoutValue();
        return;
      }
      keys_.Close(dict.keys);
      handler_->End();
      break;
    }
    case Element::Array:
      handler_->End();
      break;
    default:
      if (!EndLeaf(element)) return;
      break;
  }
  Frame &parent = Top();
  parent.haveKey = false;
  parent.hasValue = true;
}

// From the root's end tag on, expat passes each piece of markup whole to the
// default handler, the end tag itself first.
void Reader::StartAfterRoot() {
  afterLine_ = XML_GetCurrentLineNumber(parser_);
  afterColumn_ = XML_GetCurrentColumnNumber(parser_);
  XML_SetDefaultHandler(parser_, &Reader::OnAfterRoot);
  XML_DefaultCurrent(parser_);
}

// Moves the place past MARKUP as expat counts places: a line end is a line
// feed, a carriage return, or the two together; a column is a character.
void Reader::PassAfterRoot(std::string_view markup) {
  for (char c : markup) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      if (!afterCr_) afterLine_++;
      afterColumn_ = 0;
    } else if (byte == '\r') {
      afterLine_++;
      afterColumn_ = 0;
    } else if ((byte & 0xc0) != 0x80) {
      afterColumn_++;
    }
    afterCr_ = byte == '\r';
  }
}

void Reader::RefuseKeyWithoutValue() { Fail("the key \"" + Printable(keys_.Last()) + "\" has no value"); }

void Reader::RefuseDuplicateKey() { Fail("duplicate key \"" + Printable(keys_.Last()) + "\""); }

bool Reader::EndLeaf(Element element) {
  Scalar value{Kind::String, false, 0, text_};
  std::string error;
  bool good = true;
  switch (element) {
    case Element::Integer:
      good = ReadInteger(text_, &value, &error);
      break;
    case Element::Real:
      good = ReadReal(text_, &value, &error);
      break;
    case Element::True:
    case Element::False:
      value = Scalar{Kind::Boolean, element == Element::True, 0, {}};
      break;
    case Element::Data:
      good = ReadData(text_, &bytes_, &value, &error);
      break;
    case Element::Date:
      good = ReadDate(text_, &value, &error);
      break;
    default:
      break;
  }
  if (!good) return Fail(error);
  handler_->Value(value);
  return true;
}

void Reader::AddKey() {
  Frame &dict = Top();
  if (!keys_.EndKey(&dict.keys)) {
    RefuseDuplicateKey();
    return;
  }
  dict.haveKey = true;
  handler_->Key(keys_.Last());
}

}  // namespace sim::plist
