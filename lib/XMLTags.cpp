// The parser reads one tag at a time (up to ">") and the character data up to the next "<",
// keeping a stack of the open elements.
#include "XMLTags.h"

#include <cctype>
#include <string>
#include <vector>

#include "DecodingStream.h"
#include "GException.h"

namespace {

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool has_non_blank(const GStringUTF8& text) {
  for (int i = 0; i < text.length(); i++)
    if (!is_white(text.c_str()[i])) return true;
  return false;
}

bool ends_with(const std::string& text, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A key followed by its parameters, each after a TAB.
std::string keyed(const char* key, std::initializer_list<std::string> parameters) {
  std::string text = key;
  for (const std::string& parameter : parameters) text += "\t" + parameter;
  return text;
}

std::string to_std(const GStringUTF8& text) {
  return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

// A cursor over tag text: "<", "</" or "<?", a name, attributes, then "/>", "?>" or ">".
class TagScanner {
 public:
  // Scans [from, end) of the tag text (end < 0: to its end).
  TagScanner(const GStringUTF8& tag, int from, int end = -1)
      : text_(tag.c_str()), end_(end < 0 ? tag.length() : end), at_(from) {}

  // The name up to white space, "/", ">" or the end, after skipping white space.
  GStringUTF8 name() {
    skip_white();
    return take_until("/>");
  }

  // Adds each attribute to `attributes` (later ones replacing earlier ones) until an empty
  // attribute name.
  void attributes(GHashMap<GStringUTF8, GStringUTF8>& attributes) {
    for (;;) {
      skip_white();
      const GStringUTF8 name = take_until("/=>");
      if (name.is_empty()) return;
      GStringUTF8 value;
      if (at_ < end_ && text_[at_] == '=') {
        at_++;
        value = take_value();
      }
      attributes.lookup_or_add(name.downcase()) = value.unescape_entities();
    }
  }

 private:
  void skip_white() {
    while (at_ < end_ && is_white(text_[at_])) at_++;
  }

  // The characters up to white space, one of `stops`, or the end.
  GStringUTF8 take_until(const char* stops) {
    const int from = at_;
    while (at_ < end_ && !is_white(text_[at_]) && !is_one_of(text_[at_], stops)) at_++;
    return GStringUTF8(text_ + from, at_ - from);
  }

  // A quoted value runs to its closing quote or the next ">", whichever comes first; a bare
  // value to "/", ">", white space or the end.
  GStringUTF8 take_value() {
    if (at_ < end_ && (text_[at_] == '"' || text_[at_] == '\'')) {
      const char quote = text_[at_++];
      const int from = at_;
      while (at_ < end_ && text_[at_] != quote && text_[at_] != '>') at_++;
      const GStringUTF8 value(text_ + from, at_ - from);
      if (at_ < end_ && text_[at_] == quote) at_++;
      return value;
    }
    return take_until("/>");
  }

  static bool is_one_of(char c, const char* set) {
    for (; *set != 0; set++)
      if (*set == c) return true;
    return false;
  }

  const char* text_;
  int end_;
  int at_;
};

// Reads pieces up to and including ">" until the text ends with `tail` and is at least
// `shortest` long; false when the input ends first.
bool read_through(DecodingStream& in, std::string& text, size_t shortest, const char* tail) {
  while (text.size() < shortest || !ends_with(text, tail)) {
    const GStringUTF8 piece = in.read_until(0, '>', true);
    if (piece.is_empty()) return false;
    text.append(piece.c_str(), static_cast<size_t>(piece.length()));
  }
  return true;
}

}  // namespace

GSmartPointer<XMLElement> XMLElement::make() { return new XMLElement(); }

XMLElement::~XMLElement() {
  // Children are released from a work list: an element whose last holder is the list hands its
  // own children over first, so no destructor ever reaches a grandchild.
  std::vector<GSmartPointer<XMLElement>> pending;
  auto hand_over_children = [&pending](XMLElement& element) {
    for (GCursor c = element.content_.first_position(); c; element.content_.next(c)) {
      const GSmartPointer<XMLElement>& child = element.content_.value(c).child;
      if (child != nullptr) pending.push_back(child);
    }
    element.content_.clear();
    element.children_by_name_.clear();
    element.last_entry_ = GCursor();
  };
  hand_over_children(*this);
  while (!pending.empty()) {
    GSmartPointer<XMLElement> element = pending.back();
    pending.pop_back();
    if (element->ref_count() == 1) hand_over_children(*element);
  }
}

void XMLElement::add_child(const GSmartPointer<XMLElement>& child) {
  content_.add_last(Entry{child, GStringUTF8()});
  if (last_entry_)
    content_.next(last_entry_);
  else
    last_entry_ = content_.first_position();
  children_by_name_.lookup_or_add(child->name()).add_last(child);
}

void XMLElement::add_text(const GStringUTF8& text) {
  if (last_entry_) {
    GStringUTF8& last = content_.value(last_entry_).text;
    last = last + text;
  } else {
    text_ = text_ + text;
  }
}

XMLElement::ElementList XMLElement::get_children(const GStringUTF8& name) const {
  const ElementList* const found = children_by_name_.find(name);
  return found != nullptr ? *found : ElementList();
}

void XMLElement::take_tag(const GStringUTF8& tag, int from) {
  TagScanner scanner(tag, from);
  name_ = scanner.name();
  scanner.attributes(attributes_);
}

void XMLElement::parse(const GSmartPointer<DecodingStream>& stream) {
  if (ref_count() <= 0) G_THROW(ERR_MSG("XMLTags.no_GP"));
  DecodingStream& in = *stream;
  std::vector<GSmartPointer<XMLElement>> open;
  GStringUTF8 encoding;
  // A document may name a different encoding after the restart (two declarations, or one
  // that reads differently in its own encoding); restarting again could go on for ever.
  bool restarted = false;

  const GStringUTF8 leading = in.read_until(0, '<', false);
  if (has_non_blank(leading))
    G_THROW(keyed(ERR_MSG("XMLTags.raw_string"), {to_std(leading)}).c_str());
  int32_t line = in.lines_read();

  for (;;) {
    const GStringUTF8 tag = in.read_until(0, '>', true);
    if (tag.is_empty()) break;
    const int length = tag.length();
    const char* const t = tag.c_str();
    if (t[length - 1] != '>') G_THROW(keyed(ERR_MSG("XMLTags.bad_tag"), {to_std(tag)}).c_str());
    const char marker = length > 1 ? t[1] : '\0';

    if (marker == '!') {
      if (length >= 4 && t[2] == '-' && t[3] == '-') {
        std::string comment = to_std(tag);
        if (!read_through(in, comment, 7, "-->"))
          G_THROW(keyed(ERR_MSG("XMLTags.bad_comment"), {comment}).c_str());
      }
    } else if (marker == '?') {
      std::string instruction = to_std(tag);
      if (!read_through(in, instruction, 4, "?>"))
        G_THROW(keyed(ERR_MSG("XMLTags.bad_PI"), {instruction}).c_str());
      const GStringUTF8 whole(instruction.data(), static_cast<int>(instruction.size()));
      // The closing "?>" is no attribute; the target and attributes lie before it.
      TagScanner scanner(whole, 2, whole.length() - 2);
      if (scanner.name().downcase() == "xml") {
        scanner.attributes(attributes_);
        const GStringUTF8* const named = attributes_.find("encoding");
        if (named != nullptr && *named != encoding && !restarted) {
          encoding = *named;
          restarted = true;
          in.set_encoding(encoding);
        }
      }
    } else if (marker == '/') {
      const GStringUTF8 name = TagScanner(tag, 2).name();
      if (open.empty()) G_THROW(ERR_MSG("XMLTags.bad_form"));
      const XMLElement& top = *open.back();
      if (name != top.name_)
        G_THROW(
            keyed(ERR_MSG("XMLTags.unmatched_end"), {to_std(top.name_), std::to_string(top.line_),
                                                     to_std(name), std::to_string(line + 1)})
                .c_str());
      open.pop_back();
    } else {
      const bool empty_element = t[length - 2] == '/';
      if (!open.empty()) {
        GSmartPointer<XMLElement> child = make();
        child->take_tag(tag, 1);
        child->line_ = line + 1;
        open.back()->add_child(child);
        if (!empty_element) open.push_back(child);
      } else {
        if (empty_element) G_THROW(ERR_MSG("XMLTags.no_body"));
        take_tag(tag, 1);
        line_ = line + 1;
        open.push_back(this);
      }
    }

    const GStringUTF8 data = in.read_until(0, '<', false);
    if (data.is_empty()) continue;
    line = in.lines_read();
    if (!open.empty())
      open.back()->add_text(data);
    else if (has_non_blank(data))
      G_THROW(keyed(ERR_MSG("XMLTags.raw_string"), {to_std(data)}).c_str());
  }
}

GSmartPointer<XMLElement> read_document(const GSmartPointer<ByteStream>& stream) {
  GSmartPointer<XMLElement> root = XMLElement::make();
  const GSmartPointer<DecodingStream> decoding = XMLDecodingStream::make(stream);
  root->parse(decoding);
  return root;
}

void collect_elements(const GStringUTF8& child_name, const GStringUTF8& attribute_name,
                      const XMLElement::ElementList& elements,
                      GHashMap<GStringUTF8, GSmartPointer<XMLElement>>& map) {
  for (GCursor e = elements.first_position(); e; elements.next(e)) {
    const XMLElement::ElementList children = elements.value(e)->get_children(child_name);
    for (GCursor c = children.first_position(); c; children.next(c)) {
      const GSmartPointer<XMLElement>& child = children.value(c);
      if (const GStringUTF8* value = child->attribute(attribute_name))
        map.lookup_or_add(*value) = child;
    }
  }
}
