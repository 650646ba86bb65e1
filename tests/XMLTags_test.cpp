// Tests of the XML reader: trees of well-formed documents in several encodings, the errors of
// malformed ones with their parameters, the encoding declaration, and the tree operations.
#include "XMLTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DecodingStream.h"
#include "GException.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

// Feeds byte strings to the XML reader and checks the result as one line of text. parse_bytes
// wraps the bytes in a stream and returns the root element, which dump flattens into a string that
// a table row can state literally. Tables of named cases drive the parameterised tests for trees,
// encodings and errors, while single tests cover line numbers, long or deep input and the tree
// operations. In the error tests the parse runs inside a lambda, so that message_of can turn the
// exception into text.
std::string str(const GString& text) { return std::string(text.c_str(), text.length()); }

// name{attributes sorted}"text"(child "text after it" ...), lines as @N when asked.
std::string dump(const XMLElement& element, bool lines = false) {
  // The attributes are collected and sorted first, so the expected strings do not depend on the
  // order in which the map yields its keys.
  std::vector<std::string> attributes;
  const auto& map = element.attributes();
  for (GCursor c = map.first_position(); c; map.next(c))
    attributes.push_back(str(map.key(c)) + "=" + str(map.value(c)));
  std::sort(attributes.begin(), attributes.end());
  std::string out = str(element.name());
  if (lines) out += "@" + std::to_string(element.line());
  out += "{";
  for (const std::string& a : attributes) out += a + ";";
  out += "}\"" + str(element.text()) + "\"(";
  const auto& content = element.content();
  // Each content entry pairs a child with the text that follows it, so that text is printed after
  // the child's own dump. For <r>t0<b>in</b>t1</r> this gives r{}"t0"(b{}"in"()"t1"). The
  // recursion goes one call deeper for each tree level, which makes dump unsuitable for extremely
  // deep trees.
  for (GCursor c = content.first_position(); c; content.next(c))
    out += dump(*content.value(c).child, lines) + "\"" + str(content.value(c).text) + "\"";
  return out + ")";
}

GSmartPointer<XMLElement> parse_bytes(const std::string& bytes) {
  return read_document(new MemoryStream(bytes));
}

// Widens each character to two bytes by adding a zero byte, before it for big endian and after it
// for little endian: '<' becomes 00 3C or 3C 00. This is correct for ASCII input only. No byte
// order mark is added; callers prepend one where a case needs it.
std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out;
  for (const char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// ---- Well-formed documents ----

struct TreeCase {
  const char* name;
  std::string document;
  std::string tree;
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// Some rows pin lenient behaviour that a stricter reader would reject. A tag ends at the first '>'
// even inside quotes, so <a b="x>y"> yields the value x and the text y"> follows. A bare value
// stops at a slash, so d=2/3 gives 2. A second top-level tag renames the existing root, merges its
// attributes and appends its children. In the entity row, the first of the two semicolons belongs
// to the undecoded &foo; and the second is the separator written by dump.
std::vector<TreeCase> tree_cases() {
  return {
      {"Empty", "", "{}\"\"()"},
      {"BlankOnly", " \n\t ", "{}\"\"()"},
      {"RootWithText", "<a>x</a>", "a{}\"x\"()"},
      {"NameCaseKeptAttributesLowered", "<A NAME=\"n\" Value='v'></A>", "A{name=n;value=v;}\"\"()"},
      {"EntitiesDecodedInAttributesOnly", "<a v=\"&lt;&#65;&#x42;&amp;&foo;\">&lt;x&#65;</a>",
       "a{v=<AB&&foo;;}\"&lt;x&#65;\"()"},
      {"GreaterThanInQuotedValueEndsTag", "<a b=\"x>y\">z</a>", "a{b=x;}\"y\">z\"()"},
      {"BareAndEmptyValues", "<a b=1 c d=2/3>t</a>", "a{b=1;c=;d=2;}\"t\"()"},
      {"LaterAttributeReplaces", "<a k='1' K='2'></a>", "a{k=2;}\"\"()"},
      {"SlashEndsAttributes", "<a b=1 / c=2></a>", "a{b=1;}\"\"()"},
      {"ChildrenAndTexts", "<r>t0<b>in</b>t1<c/>t2</r>",
       "r{}\"t0\"(b{}\"in\"()\"t1\"c{}\"\"()\"t2\")"},
      {"CommentJoinsText", "<r>one<!-- x > y -->two<b/>x<!---->y</r>",
       "r{}\"onetwo\"(b{}\"\"()\"xy\")"},
      {"DoctypeDropped", "<!DOCTYPE r SYSTEM \"x\"><r>t</r>", "r{}\"t\"()"},
      {"ProcessingInstructionDropped", "<r><?php echo 1 ?>t</r>", "r{}\"t\"()"},
      {"DeclarationAttributesGoToRoot", "<?xml version=\"1.0\" encoding='UTF-8'?>\n<r a=\"1\"></r>",
       "r{a=1;encoding=UTF-8;version=1.0;}\"\"()"},
      {"UnclosedElementsAccepted", "<r><b>text", "r{}\"\"(b{}\"text\"()\"\")"},
      {"SecondTopLevelTagReopensRoot", "<a x=\"1\"><b/></a> <c y=\"2\"><d/></c>",
       "c{x=1;y=2;}\"\"(b{}\"\"()\"\"d{}\"\"()\"\")"},
      {"WhiteSpaceKept", "<r>\n  a \n</r>", "r{}\"\n  a \n\"()"},
      {"Utf8Characters", "<r v=\"\xC3\xA9\">\xE2\x82\xAC</r>", "r{v=\xC3\xA9;}\"\xE2\x82\xAC\"()"},
  };
}

class WellFormed : public testing::TestWithParam<TreeCase> {};

TEST_P(WellFormed, GivesTree) {
  EXPECT_EQ(dump(*parse_bytes(GetParam().document)), GetParam().tree);
}

// The lambda turns the case name into the test name, so each name must be unique within its table
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, WellFormed, testing::ValuesIn(tree_cases()),
                         [](const testing::TestParamInfo<TreeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- The same document in other encodings ----

const char* const kMessageDocument =
    "<DjVuXML>\n<BODY>\n<MESSAGE name=\"a.b\" value=\"x &amp; y\"/>\n"
    "<MESSAGE name=\"c.d\">\n  text\n</MESSAGE>\n</BODY>\n</DjVuXML>\n";

struct EncodedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncodedCase> encoded_cases() {
  const std::string doc = kMessageDocument;
  // No newline separates the declaration from the document. It would move every element down one
  // line, and the comparison includes line numbers.
  const std::string declared16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc;
  // The rows cover a mark alone, a declaration alone and both together. In the row with a
  // declaration but no mark, the declaration is itself two-byte text, so the byte order has to be
  // recognised before its encoding name can be read.
  return {
      {"Utf8Mark", "\xEF\xBB\xBF" + doc},
      {"Utf16LittleEndianMark", "\xFF\xFE" + utf16(doc, false)},
      {"Utf16BigEndianMark", "\xFE\xFF" + utf16(doc, true)},
      {"Utf16LittleEndianDeclared", utf16(declared16, false)},
      {"Utf16BigEndianMarkDeclared", "\xFE\xFF" + utf16(declared16, true)},
  };
}

class OtherEncodings : public testing::TestWithParam<EncodedCase> {};

TEST_P(OtherEncodings, ParseLikeUtf8) {
  const GSmartPointer<XMLElement> expected = parse_bytes(kMessageDocument);
  const GSmartPointer<XMLElement> root = parse_bytes(GetParam().bytes);
  // The declaration adds its own attributes to the root; the rest must match exactly.
  std::string tree = dump(*root, true);
  // The document's root has no attributes of its own, so the sorted dump places the two declared
  // ones side by side and a single erase restores the empty braces. Rows without a declaration do
  // not contain the string, and erasing at npos would throw.
  const size_t declared = tree.find("encoding=UTF-16;version=1.0;");
  if (declared != std::string::npos)
    tree.erase(declared, std::string("encoding=UTF-16;version=1.0;").size());
  EXPECT_EQ(tree, dump(*expected, true));
}

INSTANTIATE_TEST_SUITE_P(Documents, OtherEncodings, testing::ValuesIn(encoded_cases()),
                         [](const testing::TestParamInfo<EncodedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The declaration's attributes reach the root before decoding stops, so the encoding name can
// still be queried although neither r nor b was read.
TEST(XMLEncodingDeclaration, UndecodableEncodingLeavesEmptyRoot) {
  const GSmartPointer<XMLElement> root =
      parse_bytes("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><b/></r>");
  EXPECT_EQ(str(root->name()), "");
  EXPECT_TRUE(root->content().is_empty());
  EXPECT_EQ(str(*root->attribute("encoding")), "ISO-8859-1");
}

TEST(XMLEncodingDeclaration, ConflictingDeclarationsRestartOnce) {
  // Each name would restart the text and read the other again.
  const GSmartPointer<XMLElement> root =
      parse_bytes("<?xml encoding=\"UTF-8\"?><?xml encoding=\"utf8\"?><r>t</r>");
  // The later declaration's value replaces the earlier one, and the single "t" shows that the
  // restart did not leave text behind twice.
  EXPECT_EQ(dump(*root), "r{encoding=utf8;}\"t\"()");
}

// ---- Malformed documents ----

struct ErrorCase {
  const char* name;
  std::string document;
  std::string message;  // the exception text, key marker included
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<ErrorCase> error_cases() {
  return {
      {"TextBeforeFirstTag", " x <r/>", "\003XMLTags.raw_string\t x "},
      {"TextAfterRootClosed", "<r></r>\n tail", "\003XMLTags.raw_string\t\n tail"},
      {"EndsInsideTag", "<r><b attr=\"1\"", "\003XMLTags.bad_tag\t<b attr=\"1\""},
      {"EndsInsideComment", "<r><!-- a > b", "\003XMLTags.bad_comment\t<!-- a > b"},
      {"EndsInsideShortComment", "<r><!-->", "\003XMLTags.bad_comment\t<!-->"},
      {"EndsInsideInstruction", "<r><?xml a='>'", "\003XMLTags.bad_PI\t<?xml a='>'"},
      {"UnmatchedEndSameLine", "<a></b>", "\003XMLTags.unmatched_end\ta\t1\tb\t1"},
      {"UnmatchedEndLaterLines", "<a>\n<b>\n\n</c></a>", "\003XMLTags.unmatched_end\tb\t2\tc\t4"},
      {"EndTagFirst", "</a>", "\003XMLTags.bad_form"},
      {"EndTagAfterRootClosed", "<a></a></a>", "\003XMLTags.bad_form"},
      {"EmptyRoot", "<a/>", "\003XMLTags.no_body"},
      {"EmptyRootAfterDeclaration", "<?xml version='1.0'?>\n<a />", "\003XMLTags.no_body"},
  };
}

class Malformed : public testing::TestWithParam<ErrorCase> {};

TEST_P(Malformed, RaisesKeyWithParameters) {
  EXPECT_EQ(message_of([&] { (void)parse_bytes(GetParam().document); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Documents, Malformed, testing::ValuesIn(error_cases()),
                         [](const testing::TestParamInfo<ErrorCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(XMLParse, ElementHeldByNoCountedPointerIsRefused) {
  // This element lives on the stack with no counted pointer to it. The document is well formed, so
  // the expected error can come only from how the element is held.
  XMLElement unheld;
  const auto parse = [&] {
    unheld.parse(XMLDecodingStream::make(new MemoryStream(std::string("<a></a>"))));
  };
  EXPECT_EQ(message_of(parse), "\003XMLTags.no_GP");
}

TEST(XMLParse, LinesOfStartTags) {
  const GSmartPointer<XMLElement> root = parse_bytes("\n<r>\n  <a/>\n  <b>\n\n<c/></b></r>");
  EXPECT_EQ(dump(*root, true),
            "r@2{}\"\n  \"(a@3{}\"\"()\"\n  \"b@4{}\"\n\n\"(c@6{}\"\"()\"\")\"\")");
}

TEST(XMLParse, DocumentAcrossSeveralChunks) {
  // Tags and texts cut by the chunk ends of the decoding stream.
  std::string doc = "<BODY>";
  int count = 0;
  // At least three chunks of text are built, so that chunk ends fall within the generated
  // messages.
  while (doc.size() < 3 * static_cast<size_t>(DecodingStream::chunk_size)) {
    doc += "<MESSAGE name=\"k" + std::to_string(count) + "\" value=\"v" + std::to_string(count) +
           "\"/>\n";
    count++;
  }
  doc += "</BODY>";
  const GSmartPointer<XMLElement> root = parse_bytes(doc);
  const XMLElement::ElementList messages = root->get_children("MESSAGE");
  // A wrong count stops the test here, before the loop compares elements by index.
  ASSERT_EQ(messages.size(), count);
  int index = 0;
  for (GCursor c = messages.first_position(); c; messages.next(c), index++) {
    const XMLElement& message = *messages.value(c);
    ASSERT_EQ(str(*message.attribute("name")), "k" + std::to_string(index));
    ASSERT_EQ(str(*message.attribute("value")), "v" + std::to_string(index));
    ASSERT_EQ(message.line(), index + 1);
  }
}

// End tags can be omitted because the reader accepts unclosed elements. The first <e> becomes the
// root and each later one nests inside the one before.
TEST(XMLParse, DeeplyNestedDocumentIsReleasedWithoutRecursion) {
  const int depth = 50000;
  std::string doc;
  for (int i = 0; i < depth; i++) doc += "<e>";
  GSmartPointer<XMLElement> root = parse_bytes(doc);
  // This raw pointer is valid only while root holds the tree. The walk is a loop because dump
  // would recurse once per level.
  const XMLElement* innermost = root;
  // Starts at 1 to count the root itself, so 50000 tags give 50000 levels.
  int levels = 1;
  while (!innermost->content().is_empty()) {
    innermost = innermost->content().value(innermost->content().first_position()).child;
    levels++;
  }
  EXPECT_EQ(levels, depth);
  // Dropping the last reference to the root releases the whole chain of elements at this
  // statement.
  root = GSmartPointer<XMLElement>();  // must not exhaust the stack
}

// ---- Tree operations ----

TEST(XMLTree, GetChildrenByExactNameInDocumentOrder) {
  const GSmartPointer<XMLElement> root =
      parse_bytes("<r><BODY n='1'/><HEAD/><BODY n='2'/><body n='3'/></r>");
  // Matching is case sensitive, so the lower-case body is left out and two elements remain.
  const XMLElement::ElementList bodies = root->get_children("BODY");
  ASSERT_EQ(bodies.size(), 2);
  GCursor c = bodies.first_position();
  EXPECT_EQ(str(*bodies.value(c)->attribute("n")), "1");
  bodies.next(c);
  EXPECT_EQ(str(*bodies.value(c)->attribute("n")), "2");
  EXPECT_TRUE(root->get_children("Missing").is_empty());
}

TEST(XMLTree, CollectElementsLaterReplacesEarlier) {
  const GSmartPointer<XMLElement> root = parse_bytes(
      "<r><BODY><M name='a' v='1'/><M v='unnamed'/><X name='a' v='other'/><M name='b' v='2'/>"
      "</BODY><BODY><M name='a' v='3'/></BODY></r>");
  GHashMap<GStringUTF8, GSmartPointer<XMLElement>> map;
  // The M without a name attribute and the X element are both skipped. The second BODY's "a"
  // replaces the first, leaving two keys with the values 3 and 2.
  collect_elements("M", "name", root->get_children("BODY"), map);
  ASSERT_EQ(map.size(), 2);
  EXPECT_EQ(str(*(*map.find("a"))->attribute("v")), "3");
  EXPECT_EQ(str(*(*map.find("b"))->attribute("v")), "2");
}

// The same child is added twice on purpose. Each addition makes its own content entry with its own
// following text, so "c" stays after the first and "de" gathers after the second. Text added
// before there is any child goes to the parent's own text.
TEST(XMLTree, AddTextGoesAfterTheLastChild) {
  const GSmartPointer<XMLElement> parent = XMLElement::make();
  parent->add_text("a");
  parent->add_text("b");
  const GSmartPointer<XMLElement> child = parse_bytes("<c></c>");
  parent->add_child(child);
  parent->add_text("c");
  parent->add_child(child);
  parent->add_text("d");
  parent->add_text("e");
  EXPECT_EQ(dump(*parent), "{}\"ab\"(c{}\"\"()\"c\"c{}\"\"()\"de\")");
  EXPECT_EQ(parent->get_children("c").size(), 2);
}

}  // namespace
