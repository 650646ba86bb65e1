// Fuzz target: a message file of arbitrary bytes, parsed as the catalogue would, then a few
// messages rendered with it (its own keys with parameters, nested and unknown keys).
#include <cstddef>
#include <cstdint>

#include "DjVuMessage.h"
#include "GException.h"
#include "MemoryStream.h"
#include "XMLTags.h"

namespace {

const char* const kFixedMessages[] = {
    ERR_MSG("ByteStream.open_fail") "\tmissing.pbm\tNo such file or directory",
    ERR_MSG("quillo.shapes") "\t12\t3",
    ERR_MSG("Unknown.key") "\tp\v" ERR_MSG("ByteStream.open_fail") "\tnested\terror",
    "literal line\n\n" ERR_MSG("DjVuMessage.Parameter") "\tvalue\n",
};

// Keys of the file rendered with parameters of every kind, a bounded number of them.
constexpr int kRenderedKeys = 16;

void render_file_keys(DjVuMessage& catalogue) {
  const DjVuMessage::MessageMap& messages = catalogue.messages();
  int rendered = 0;
  for (GCursor c = messages.first_position(); c && rendered < kRenderedKeys;
       messages.next(c), rendered++) {
    const GStringUTF8 line = GStringUTF8(ERR_MSG("")) + messages.key(c) + "\tfile.pbm\t-12\t3.5\t";
    (void)catalogue.translate_message(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const GSmartPointer<DjVuMessage> catalogue = DjVuMessage::make();
    try {
      const GSmartPointer<XMLElement> root = read_document(new MemoryStream(data, size));
      const XMLElement::ElementList bodies = root->get_children("BODY");
      catalogue->add_message_bodies(bodies);
      GHashMap<GStringUTF8, GSmartPointer<XMLElement>> languages;
      collect_elements("LANGUAGE", "locale", bodies, languages);
    } catch (const GException& failure) {
      catalogue->add_pending_error(
          GStringUTF8(ERR_MSG("DjVuMessage.failed_to_parse_XML") "\tfuzz.xml\n") +
          failure.message());
    }
    for (const char* message : kFixedMessages) (void)catalogue->translate_message(message);
    render_file_keys(*catalogue);
  } catch (const GException&) {
  }
  return 0;
}
