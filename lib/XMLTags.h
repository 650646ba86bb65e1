// XMLTags: the XML reader of the message files — elements, attributes and character data as a tree.
#pragma once

#include <cstdint>

#include "GContainer.h"
#include "GSmartPointer.h"
#include "GString.h"

class ByteStream;
class DecodingStream;

// One element. Attribute names are lower case and their values have character references and
// the predefined entities decoded; character data is kept exactly as read (entities and white
// space included, comments removed). Children are owned by their parent.
class XMLElement : public GRefCounted {
 public:
  // A child element and the character data that follows it up to the next child or end tag.
  struct Entry {
    GSmartPointer<XMLElement> child;
    GStringUTF8 text;
  };
  using ElementList = GLinkedList<GSmartPointer<XMLElement>>;

  static GSmartPointer<XMLElement> make();
  XMLElement() = default;
  // Releases the subtree without recursion, so that deeply nested documents cannot exhaust
  // the stack.
  ~XMLElement() override;
  XMLElement(const XMLElement&) = delete;
  XMLElement& operator=(const XMLElement&) = delete;

  // Fills this element (the root) from the document text of `stream`: the root tag gives its
  // name and attributes, an XML declaration adds its attributes too (its "encoding" restarts
  // the text in that encoding, once per document). Comments, other "<!" declarations and
  // processing instructions are dropped; an element left open at the end is accepted. Raises
  // (parameters after TAB):
  //   "XMLTags.no_GP"          this element is held by no counted pointer;
  //   "XMLTags.raw_string"     text — non-blank text outside the root element;
  //   "XMLTags.bad_tag"        tag — the input ends inside a tag;
  //   "XMLTags.bad_comment"    comment — the input ends inside a comment;
  //   "XMLTags.bad_PI"         instruction — the input ends inside a processing instruction;
  //   "XMLTags.unmatched_end"  open name, open line, end name, end line;
  //   "XMLTags.bad_form"       an end tag with no element open;
  //   "XMLTags.no_body"        the root is written as an empty element.
  // Errors of the stream pass through.
  void parse(const GSmartPointer<DecodingStream>& stream);

  // Appends a content entry (child, no text) and files the child under its name.
  void add_child(const GSmartPointer<XMLElement>& child);
  // Appends to the text of the last content entry, or to `text` before the first child.
  void add_text(const GStringUTF8& text);

  // The direct children named exactly `name`, in document order (a copy; empty if none).
  [[nodiscard]] ElementList get_children(const GStringUTF8& name) const;

  [[nodiscard]] const GStringUTF8& name() const { return name_; }
  [[nodiscard]] const GHashMap<GStringUTF8, GStringUTF8>& attributes() const { return attributes_; }
  // The value of an attribute (name in lower case), or null when it is absent.
  [[nodiscard]] const GStringUTF8* attribute(const GStringUTF8& name) const {
    return attributes_.find(name);
  }
  [[nodiscard]] const GLinkedList<Entry>& content() const { return content_; }
  // Character data between the start tag and the first child (or the end tag).
  [[nodiscard]] const GStringUTF8& text() const { return text_; }
  // Source line of the start tag, counted from 1.
  [[nodiscard]] int32_t line() const { return line_; }

 private:
  // Takes the name and attributes of tag text that starts at `from` (just after "<", "</" or
  // "<?").
  void take_tag(const GStringUTF8& tag, int from);

  GStringUTF8 name_;
  GHashMap<GStringUTF8, GStringUTF8> attributes_;
  GLinkedList<Entry> content_;
  GCursor last_entry_;  // the last node of content_, so add_text need not walk the list
  GStringUTF8 text_;
  GHashMap<GStringUTF8, ElementList> children_by_name_;
  int32_t line_ = 0;
};

// Reads a whole document from `stream` (decoded by an XMLDecodingStream) and returns its root
// element (an empty file gives an element without name). Raises the errors of parse.
[[nodiscard]] GSmartPointer<XMLElement> read_document(const GSmartPointer<ByteStream>& stream);

// For each element of `elements` in order, and each of its direct children named
// `child_name` (document order) that has the attribute `attribute_name`:
// map[attribute value] = child, a later child replacing an earlier one.
void collect_elements(const GStringUTF8& child_name, const GStringUTF8& attribute_name,
                      const XMLElement::ElementList& elements,
                      GHashMap<GStringUTF8, GSmartPointer<XMLElement>>& map);
