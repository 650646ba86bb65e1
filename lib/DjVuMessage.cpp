// The catalogue renders a message line by line: a keyed line's text comes from its MESSAGE
// element (or a built-in text), and its parameters fill the text's placeholders.
#include "DjVuMessage.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ByteStream.h"
#include "GException.h"
#include "GOS.h"

#ifndef QUILLO_PROFILE_DIR
#define QUILLO_PROFILE_DIR ""
#endif

namespace {

// The shipped message file has a few hundred kilobytes at most; anything far larger is not one.
constexpr off_t kLargestMessageFile = 16 * 1024 * 1024;

// Only a regular file of sensible size is read: a FIFO would wait for a writer and /dev/zero
// would never end, so a stray link to either would hang every run. Anything else counts as absent.
bool is_message_file(const GURL& file) {
  if (!file.exists_as_file()) return false;
  struct stat status {};
  if (stat(file.to_native_path().c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) && status.st_size <= kLargestMessageFile;
}

constexpr const char* kUnrecognizedKey = ERR_MSG("DjVuMessage.Unrecognized");
constexpr const char* kParameterKey = ERR_MSG("DjVuMessage.Parameter");
constexpr const char* kFailedToParseKey = ERR_MSG("DjVuMessage.failed_to_parse_XML");

// Used exactly as they stand (the references in the third are not decoded).
constexpr const char* kUnrecognizedText =
    "** Unrecognized DjVu Message:\n\t** Message name:  %1!s!";
constexpr const char* kParameterText = "\t   Parameter: %1!s!";
constexpr const char* kFailedToParseText =
    "Failed to parse XML message file:&#10;&#09;&apos;%1!s!&apos;.";

constexpr char kKeyMarker = '\003';
constexpr const char* kFieldSeparators = "\t\v";

// Nested messages (after a VT) deeper than this are shown as they stand; it bounds the
// recursion for texts built from input, such as a parse error quoting a message file.
constexpr int kMaxNesting = 32;
// Widths and precisions of at most three digits: enough for any layout, and a message file
// cannot ask for gigabytes of padding.
constexpr int kMaxFieldDigits = 3;

constexpr const char* kMessageFile = "messages.xml";
constexpr const char* kLanguageFile = "languages.xml";
constexpr const char* kProfilesDirectory = "profiles";
// The profile directory of an installed tree, relative to the parent of the program's directory
// (prefix/bin/quillo finds prefix/share/quillo/profiles).
constexpr const char* kInstalledProfilesDirectory = "share/quillo/profiles";
constexpr const char* kPlatformDirectory = "osi";
constexpr const char* kLowerCasePrefix = "downcase^";
constexpr const char* kFallbackLocale = "C";

using Factory = GSmartPointer<DjVuMessage> (*)();
using UrlTexts = GHashMap<GStringUTF8, int32_t>;
using LanguageMap = GHashMap<GStringUTF8, GSmartPointer<XMLElement>>;

struct CatalogueState {
  GSmartPointer<DjVuMessage> catalogue;
  Factory factory = create_bare_catalogue;
  GStringUTF8 program_name;
  GLinkedList<GURL> profiles;
  bool profiles_built = false;
  std::unique_ptr<ProfileSources> injected_sources;
};

// Created on first use and released at exit (the count monitor is never destroyed).
CatalogueState& state() {
  static CatalogueState process_state;
  return process_state;
}

// ---- Rendering helpers ----

// How a placeholder's conversion formats its parameter.
enum class Conversion { signed_integer, unsigned_integer, floating, text, verbatim };

// A conversion the C formatter handles soundly with exactly one argument of the chosen type:
// allowed flags, at most three width and precision digits, no length modifier, a known letter.
// Anything else (%n, %c, %p, %*d, %ld, ...) would be undefined or unsafe with that argument.
Conversion classify_conversion(const GStringUTF8& conversion) {
  const char* const c = conversion.c_str();
  const int n = conversion.length();
  const char letter = c[n - 1];
  const char* flags = nullptr;
  Conversion kind = Conversion::verbatim;
  if (letter == 'd' || letter == 'i') {
    flags = "-+ 0", kind = Conversion::signed_integer;
  } else if (letter == 'u') {
    flags = "-0", kind = Conversion::unsigned_integer;
  } else if (letter == 'o' || letter == 'x' || letter == 'X') {
    flags = "-#0", kind = Conversion::unsigned_integer;
  } else if (std::strchr("fFeEgG", letter) != nullptr) {
    flags = "-+ #0", kind = Conversion::floating;
  } else if (letter == 's') {
    flags = "-", kind = Conversion::text;
  } else {
    return Conversion::verbatim;
  }
  int i = 0;
  while (i < n - 1 && std::strchr(flags, c[i]) != nullptr) i++;
  auto digits = [&]() {
    int count = 0;
    while (i < n - 1 && c[i] >= '0' && c[i] <= '9') i++, count++;
    return count;
  };
  if (digits() > kMaxFieldDigits) return Conversion::verbatim;
  if (i < n - 1 && c[i] == '.') {
    i++;
    if (digits() > kMaxFieldDigits) return Conversion::verbatim;
  }
  return i == n - 1 ? kind : Conversion::verbatim;
}

// The text a placeholder with `conversion` is replaced by.
GStringUTF8 formatted_parameter(const GStringUTF8& conversion, const GStringUTF8& value) {
  if (static_cast<unsigned char>(conversion.c_str()[0]) >= 0x80) return value;
  const GStringUTF8 format = GStringUTF8("%") + conversion;
  switch (classify_conversion(conversion)) {
    case Conversion::signed_integer:
      return GStringUTF8::format(format.c_str(), value.parse_int());
    case Conversion::unsigned_integer:
      return GStringUTF8::format(format.c_str(), static_cast<unsigned>(value.parse_int()));
    case Conversion::floating:
      if (value.is_empty()) return GStringUTF8();
      return GStringUTF8::format(format.c_str(), value.parse_double(0, nullptr));
    case Conversion::text:
      return GStringUTF8::format(format.c_str(), value.c_str());
    case Conversion::verbatim:
      break;
  }
  return value;
}

// Index of the TAB or VT at or after `from`, or the length.
int field_end(const GStringUTF8& line, int from) {
  const int at = line.search_any(kFieldSeparators, from);
  return at < 0 ? line.length() : at;
}

// ---- Profile search helpers ----

// Appends `url` when its text is new and names an existing directory.
void add_directory(const GURL& url, GLinkedList<GURL>& list, UrlTexts& taken) {
  const GStringUTF8 text = url.text();
  if (text.is_empty() || taken.contains(text) || !url.exists_as_directory()) return;
  taken.lookup_or_add(text) = 1;
  list.add_last(url);
}

void add_if_directory(const GURL& url, GLinkedList<GURL>& list) {
  if (url.exists_as_directory()) list.add_last(url);
}

GLinkedList<GURL> base_directories(const ProfileSources& sources) {
  GLinkedList<GURL> base;
  UrlTexts taken;
  add_directory(GURL::from_utf8_path(sources.config_directory), base, taken);
  GURL installed_beside_program;
  if (!sources.executable.is_empty()) {
    const GURL program_directory = GURL::from_utf8_path(sources.executable).parent();
    if (!program_directory.text().is_empty() && program_directory.exists_as_directory()) {
      add_directory(program_directory, base, taken);
      GURL above = program_directory;
      for (int level = 0; level < 3; level++) {
        above = above.parent();
        add_directory(GURL::from_relative(kProfilesDirectory, above), base, taken);
      }
      installed_beside_program =
          GURL::from_relative(kInstalledProfilesDirectory, program_directory.parent());
    }
  }
  for (GCursor c = sources.registry_paths.first_position(); c; sources.registry_paths.next(c))
    add_directory(GURL::from_native_path(sources.registry_paths.value(c)), base, taken);
  // An installed tree that was moved, or installed under another prefix than the one it was
  // configured with, still finds its own messages; the compiled-in directory comes last.
  add_directory(installed_beside_program, base, taken);
  add_directory(GURL::from_utf8_path(sources.default_directory), base, taken);
  return base;
}

GLinkedList<LanguageMap> read_language_maps(const GLinkedList<GURL>& base) {
  GLinkedList<LanguageMap> maps;
  for (GCursor d = base.first_position(); d; base.next(d)) {
    const GURL file = GURL::from_relative(kLanguageFile, base.value(d));
    if (!is_message_file(file)) continue;
    const GSmartPointer<XMLElement> root = read_document(open_url(file, "rb"));
    const XMLElement::ElementList bodies = root->get_children("BODY");
    if (bodies.is_empty()) G_THROW(ERR_MSG("XMLAnno.extra_body"));
    LanguageMap map;
    collect_elements("LANGUAGE", "locale", bodies, map);
    maps.add_last(map);
  }
  return maps;
}

// The LANGUAGE element of the first map that holds `name` or `lower_name`, or null.
const XMLElement* find_language(const GLinkedList<LanguageMap>& maps, const GStringUTF8& name,
                                const GStringUTF8& lower_name) {
  for (GCursor m = maps.first_position(); m; maps.next(m)) {
    const LanguageMap& map = maps.value(m);
    if (const GSmartPointer<XMLElement>* found = map.find(name)) return *found;
    if (const GSmartPointer<XMLElement>* found = map.find(lower_name)) return *found;
  }
  return nullptr;
}

// Appends D/name to `plain` and D/osi/name to `platform` for each base directory D where they
// exist.
void add_language_directories(const GLinkedList<GURL>& base, const GStringUTF8& name,
                              GLinkedList<GURL>& plain, GLinkedList<GURL>& platform) {
  const GStringUTF8 platform_name = GStringUTF8(kPlatformDirectory) + "/" + name;
  for (GCursor d = base.first_position(); d; base.next(d)) {
    add_if_directory(GURL::from_relative(name, base.value(d)), plain);
    add_if_directory(GURL::from_relative(platform_name, base.value(d)), platform);
  }
}

// One pass over the cut points of `language` (end, "@", ".", "_", " ").
void add_directories_for(const GStringUTF8& language, const GLinkedList<GURL>& base,
                         const GLinkedList<LanguageMap>& maps, GLinkedList<GURL>& plain,
                         GLinkedList<GURL>& platform) {
  static const char kSeparators[] = {'\0', '@', '.', '_', ' '};
  for (const char separator : kSeparators) {
    const int cut = separator == '\0' ? language.length() : language.search(separator, 0);
    if (cut <= 0) continue;
    const GStringUTF8 name = language.substr(0, cut);
    const GStringUTF8 lower_name = GStringUTF8(kLowerCasePrefix) + name.downcase();
    if (const XMLElement* entry = find_language(maps, name, lower_name)) {
      if (const GStringUTF8* source = entry->attribute("src"))
        add_language_directories(base, *source, plain, platform);
      return;
    }
    add_language_directories(base, name, plain, platform);
  }
}

void add_all(const GLinkedList<GURL>& from, GLinkedList<GURL>& list, UrlTexts& taken) {
  for (GCursor c = from.first_position(); c; from.next(c))
    add_directory(from.value(c), list, taken);
}

GStringUTF8 native_to_utf8(const char* text) { return GStringUTF8(GStringNative(text)); }

// The user's message locale as the C library names it, the C library state left as it was.
// When the environment names a locale that is not installed, setlocale gives nothing; the name
// is then taken from the variables it would have read.
GStringUTF8 user_locale_name() {
  const char* const current = std::setlocale(LC_MESSAGES, nullptr);
  const std::string saved = current != nullptr ? current : "";
  const char* const chosen = std::setlocale(LC_MESSAGES, "");
  std::string name = chosen != nullptr ? chosen : "";
  if (!saved.empty()) std::setlocale(LC_MESSAGES, saved.c_str());
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!name.empty()) break;
    const char* const value = std::getenv(variable);
    if (value != nullptr) name = value;
  }
  return native_to_utf8(name.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DjVuMessage

GSmartPointer<DjVuMessage> DjVuMessage::make() { return new DjVuMessage(); }

GSmartPointer<DjVuMessage> DjVuMessage::make_from_directories(
    const GLinkedList<GURL>& directories) {
  GSmartPointer<DjVuMessage> catalogue = make();
  catalogue->load_messages(directories);
  return catalogue;
}

DjVuMessage::~DjVuMessage() = default;

void DjVuMessage::load_messages(const GLinkedList<GURL>& directories) {
  XMLElement::ElementList bodies;
  GHashMap<GStringUTF8, int32_t> included;
  const GStringUTF8 errors = load_message_file(directories, kMessageFile, bodies, included);
  add_message_bodies(bodies);
  pending_errors_ = errors;
}

void DjVuMessage::add_message_bodies(const XMLElement::ElementList& bodies) {
  if (!bodies.is_empty()) collect_elements("MESSAGE", "name", bodies, message_map_);
}

void DjVuMessage::add_pending_error(const GStringUTF8& message) {
  pending_errors_ = pending_errors_.is_empty() ? message : pending_errors_ + "\n" + message;
}

GStringUTF8 DjVuMessage::translate_message(const GStringUTF8& message) {
  std::string result;
  if (!pending_errors_.is_empty()) {
    const GStringUTF8 errors = pending_errors_;
    pending_errors_ = GStringUTF8();
    const GStringUTF8 rendered = translate_message(errors);
    result.append(rendered.c_str(), static_cast<size_t>(rendered.length()));
    result += '\n';
  }
  const int length = message.length();
  for (int p = 0; p < length;) {
    if (message.c_str()[p] == '\n') {
      result += '\n';
      p++;
      continue;
    }
    const int found = message.search('\n', p);
    const int end = found < 0 ? length : found;
    const GStringUTF8 line = translate_line(message.substr(p, end - p));
    result.append(line.c_str(), static_cast<size_t>(line.length()));
    p = end;
  }
  return GStringUTF8(result.data(), static_cast<int>(result.size()));
}

GStringUTF8 DjVuMessage::translate_line(const GStringUTF8& line) { return render_line(line, 0); }

GStringUTF8 DjVuMessage::render_line(const GStringUTF8& line, int depth) {
  if (line.is_empty() || line.c_str()[0] != kKeyMarker) return line;
  const int key_end = field_end(line, 0);
  const GStringUTF8 key = line.substr(0, key_end);
  GStringUTF8 text;
  GStringUTF8 number;
  find_text(key, text, number);
  if (text.is_empty()) {
    if (key == kUnrecognizedKey)
      text = kUnrecognizedText;
    else if (key == kParameterKey)
      text = kParameterText;
    else if (key == kFailedToParseKey)
      text = kFailedToParseText;
    else
      return render_line(GStringUTF8(kUnrecognizedKey) + "\t" + line, depth);
  } else if (key == kParameterKey && text.search("%1!", 0) < 0) {
    // Without a place for its value, this text would append a parameter line of its own for
    // ever.
    text = kParameterText;
  }

  const int length = line.length();
  int number_of_parameter = 0;
  for (int i = key_end; i < length;) {
    GStringUTF8 parameter;
    if (line.c_str()[i] == '\v') {
      const GStringUTF8 nested = line.substr(i + 1);
      parameter = depth < kMaxNesting ? render_line(nested, depth + 1) : nested;
      i = length;
    } else {
      const int next = field_end(line, i + 1);
      parameter = line.substr(i + 1, next - i - 1);
      i = next;
    }
    number_of_parameter++;
    insert_parameter_at(text, number_of_parameter, parameter, depth);
  }
  insert_parameter_at(text, 0, number, depth);
  return text;
}

GStringUTF8 DjVuMessage::parameter_line(const GStringUTF8& value, int depth) {
  if (depth >= kMaxNesting) return GStringUTF8("\t   Parameter: ") + value;
  return render_line(GStringUTF8(kParameterKey) + "\t" + value, depth + 1);
}

void DjVuMessage::find_text(const GStringUTF8& key, GStringUTF8& text, GStringUTF8& number) const {
  text = GStringUTF8();
  number = GStringUTF8();
  if (message_map_.is_empty()) return;
  int start = 0;
  while (start < key.length() && key.c_str()[start] == kKeyMarker) start++;
  const GSmartPointer<XMLElement>* const found = message_map_.find(key.substr(start));
  if (found == nullptr) return;
  const XMLElement& element = **found;
  if (const GStringUTF8* value = element.attribute("value")) {
    text = *value;
  } else {
    // A text that starts on the line after the start tag loses that first (blank) line but
    // keeps the indentation of the next one; trailing blanks always go.
    const GStringUTF8& content = element.text();
    const int line_feed = content.search('\n', 0);
    const int first = content.first_non_blank(0, -1);
    const int end = content.trailing_blank_start(0, -1);
    const int from = line_feed >= 0 && first > line_feed ? line_feed + 1 : 0;
    text = content.substr(from, end > from ? end - from : 0).unescape_entities();
  }
  if (const GStringUTF8* value = element.attribute("number")) number = *value;
}

void DjVuMessage::insert_parameter(GStringUTF8& text, int number, const GStringUTF8& value) {
  insert_parameter_at(text, number, value, 0);
}

void DjVuMessage::insert_parameter_at(GStringUTF8& text, int number, const GStringUTF8& value,
                                      int depth) {
  const GStringUTF8 head = GStringUTF8::format("%%%d!", number);
  const int head_length = head.length();
  int at = text.is_empty() ? -1 : text.search(head.c_str(), 0);
  if (at < 0) {
    if (number != 0) text = text + "\n" + parameter_line(value, depth);
    return;
  }
  while (at >= 0) {
    const int close = text.search('!', at + head_length + 1);
    // Without a closing "!" here there is none further on either, so no later placeholder of
    // this number is complete.
    if (close < 0) break;
    const GStringUTF8 conversion = text.substr(at + head_length, close - at - head_length);
    const GStringUTF8 replacement = formatted_parameter(conversion, value);
    text = text.substr(0, at) + replacement + text.substr(close + 1);
    // Searching on inside the replacement could find the placeholder again in a padded copy
    // of a parameter that contains it, and never end.
    const int skip = value.length() > replacement.length() ? value.length() : replacement.length();
    at = text.search(head.c_str(), at + skip);
  }
}

// ---------------------------------------------------------------------------------------------
// Message files

GStringUTF8 load_message_file(const GLinkedList<GURL>& directories, const GStringUTF8& file_name,
                              XMLElement::ElementList& bodies,
                              GHashMap<GStringUTF8, int32_t>& included) {
  GStringUTF8 errors;
  auto append_error = [&errors](const GStringUTF8& more) {
    errors = errors.is_empty() ? more : errors + "\n" + more;
  };
  bool has_content = false;
  for (GCursor d = directories.first_position(); d && !has_content; directories.next(d)) {
    const GURL file = GURL::from_relative(file_name, directories.value(d));
    if (!is_message_file(file)) continue;
    included.lookup_or_add(file_name) = 1;
    const GSmartPointer<ByteStream> stream = open_url(file, "rb");
    GSmartPointer<XMLElement> root;
    try {
      root = read_document(stream);
    } catch (const GException& failure) {
      append_error(GStringUTF8(kFailedToParseKey) + "\t" + file.text() + "\n" + failure.message());
      continue;
    }
    const XMLElement::ElementList found_bodies = root->get_children("BODY");
    for (GCursor b = found_bodies.first_position(); b; found_bodies.next(b)) {
      bodies.add_last(found_bodies.value(b));
      has_content = true;
    }
    const XMLElement::ElementList heads = root->get_children("HEAD");
    if (heads.is_empty()) continue;
    has_content = true;
    GHashMap<GStringUTF8, GSmartPointer<XMLElement>> includes;
    collect_elements("INCLUDE", "name", heads, includes);
    GLinkedList<GURL> here;
    here.add_last(file.parent());
    for (GCursor i = includes.first_position(); i; includes.next(i)) {
      const GStringUTF8& name = includes.key(i);
      if (included.contains(name)) continue;
      const GStringUTF8 more = load_message_file(here, name, bodies, included);
      if (!more.is_empty()) append_error(more);
    }
  }
  return errors;
}

// ---------------------------------------------------------------------------------------------
// Profile directories

ProfileSources system_profile_sources() {
  ProfileSources sources;
  sources.config_directory = GOS::environment_value("DJVU_CONFIG_DIR");
  sources.executable = GOS::executable_path();
  sources.default_directory = QUILLO_PROFILE_DIR;
  const char* const language = std::getenv("LANGUAGE");
  sources.language =
      language != nullptr && language[0] != '\0' ? native_to_utf8(language) : user_locale_name();
  return sources;
}

GLinkedList<GURL> search_profile_directories(const ProfileSources& sources) {
  const GLinkedList<GURL> base = base_directories(sources);
  const GLinkedList<LanguageMap> maps = read_language_maps(base);

  GLinkedList<GURL> plain;
  GLinkedList<GURL> platform;
  add_directories_for(sources.language, base, maps, plain, platform);
  if (plain.is_empty()) add_directories_for(kFallbackLocale, base, maps, plain, platform);

  GLinkedList<GURL> result;
  UrlTexts taken;
  add_all(plain, result, taken);
  add_all(base, result, taken);
  add_all(platform, result, taken);
  for (GCursor d = base.first_position(); d; base.next(d))
    add_directory(GURL::from_relative(kPlatformDirectory, base.value(d)), result, taken);
  return result;
}

GLinkedList<GURL> profile_directories() {
  CatalogueState& s = state();
  if (!s.profiles_built) {
    s.profiles_built = true;  // a failure part-way leaves the list empty for the run
    const ProfileSources sources =
        s.injected_sources != nullptr ? *s.injected_sources : system_profile_sources();
    s.profiles = search_profile_directories(sources);
  }
  return s.profiles;
}

// ---------------------------------------------------------------------------------------------
// The process-wide catalogue

GSmartPointer<DjVuMessage> create_bare_catalogue() {
  CatalogueState& s = state();
  if (s.catalogue == nullptr) s.catalogue = DjVuMessage::make();
  return s.catalogue;
}

GSmartPointer<DjVuMessage> create_profile_catalogue() {
  CatalogueState& s = state();
  if (s.catalogue == nullptr) {
    s.catalogue = DjVuMessage::make();
    s.catalogue->load_messages(profile_directories());
  }
  return s.catalogue;
}

void reset_catalogue_state(const ProfileSources* sources) {
  CatalogueState& s = state();
  s.catalogue = GSmartPointer<DjVuMessage>();
  s.factory = create_bare_catalogue;
  s.program_name = GStringUTF8();
  s.profiles.clear();
  s.profiles_built = false;
  s.injected_sources.reset(sources != nullptr ? new ProfileSources(*sources) : nullptr);
}

const char* set_program_name(const char* name) {
  CatalogueState& s = state();
  if (name != nullptr) s.program_name = native_to_utf8(name);
  s.factory = create_profile_catalogue;
  return s.program_name.c_str();
}

GStringUTF8 translate(const GStringUTF8& message) {
  try {
    CatalogueState& s = state();
    GSmartPointer<DjVuMessage> catalogue;
    try {
      catalogue = s.factory();
    } catch (const GException& failure) {
      // The catalogue exists by now, without messages; it shows why, once, and renders the
      // message with the built-in texts.
      catalogue = s.catalogue;
      if (catalogue != nullptr) catalogue->add_pending_error(GStringUTF8(failure.message()));
    } catch (...) {
      catalogue = s.catalogue;
    }
    if (catalogue == nullptr) return message;
    return catalogue->translate_message(message);
  } catch (...) {
    return message;
  }
}

void print_error(const char* message) {
  try {
    const GSmartPointer<ByteStream> stream = error_stream();
    if (stream == nullptr) return;
    stream->write_text(translate(GStringUTF8(message != nullptr ? message : "")) + "\n");
  } catch (...) {
  }
}

void print_error_format(const char* format, ...) {
  GStringUTF8 text;
  va_list arguments;
  va_start(arguments, format);
  try {
    text = GStringUTF8::vformat(format, arguments);
  } catch (...) {
    va_end(arguments);
    return;
  }
  va_end(arguments);
  print_error(text.c_str());
}

void print_translation(const GStringUTF8& message) {
  try {
    error_printf("%s\n", translate(message).c_str());
  } catch (...) {
  }
}

void print_report(const GException& failure) {
  std::fflush(nullptr);
  error_printf("*** ");
  print_translation(GStringUTF8(failure.message()));
  const char* const file = failure.source_file();
  error_printf("*** (%s:%d)\n", file != nullptr ? file : "", failure.source_line());
  error_printf("\n");
}
