// The message catalogue: renders message texts (keys with parameters) into words from XML message
// files.
#pragma once

#include <cstdint>

#include "GContainer.h"
#include "GString.h"
#include "GURL.h"
#include "XMLTags.h"

class GException;

// ---- Rendering and printing (the process-wide catalogue) ----

// Stores the program name (when `name` is not null) and makes the catalogue load message files
// from now on. Returns the stored name ("" when none was stored).
const char* set_program_name(const char* name);
// Renders a message text with the process-wide catalogue, created on first use. Never raises:
// when creating the catalogue raises (an unreadable or malformed languages.xml, a message file
// that cannot be opened), the message is rendered with the catalogue object that exists by then,
// which has no messages (so keys show through the built-in "Unrecognized" texts), and the
// creation failure's own message is shown once ahead of it; if rendering fails as well, the
// message is returned exactly as given.
[[nodiscard]] GStringUTF8 translate(const GStringUTF8& message);
// Renders `message`, appends LF and writes it to the error stream (leaving its text encoding
// as it is); never raises, and prints nothing when something fails.
void print_error(const char* message);
// format_text of the arguments, then print_error.
void print_error_format(const char* format, ...);
// Renders `message` and prints it with error_printf("%s\n", ...); never raises.
void print_translation(const GStringUTF8& message);
// Writes the report of `failure` to the error stream after flushing every C output stream:
// "*** " + the rendered message, "*** (file:line)", an empty line.
void print_report(const GException& failure);

// ---- The catalogue ----

// Message names to MESSAGE elements, and the messages about message files that failed to parse.
// A key the catalogue does not know renders through "DjVuMessage.Unrecognized"; a parameter
// without placeholder through "DjVuMessage.Parameter"; both have built-in texts.
class DjVuMessage : public GRefCounted {
 public:
  using MessageMap = GHashMap<GStringUTF8, GSmartPointer<XMLElement>>;

  // An empty catalogue: every key renders through the built-in texts.
  static GSmartPointer<DjVuMessage> make();
  // A catalogue loaded from "messages.xml" in `directories` (see load_messages). Raises what
  // load_messages raises.
  static GSmartPointer<DjVuMessage> make_from_directories(const GLinkedList<GURL>& directories);
  DjVuMessage() = default;
  ~DjVuMessage() override;
  DjVuMessage(const DjVuMessage&) = delete;
  DjVuMessage& operator=(const DjVuMessage&) = delete;

  // Loads "messages.xml" from the first of `directories` that has one with content, with the
  // files its HEAD includes; a later MESSAGE of a name replaces an earlier one. Parse failures
  // become pending errors (shown once, ahead of the next rendering). A file that exists but
  // cannot be opened raises "ByteStream.open_fail".
  void load_messages(const GLinkedList<GURL>& directories);
  // Registers the MESSAGE children (with a "name") of BODY elements, a later one of a name
  // replacing an earlier one.
  void add_message_bodies(const XMLElement::ElementList& bodies);

  // Renders a message text: LF characters are copied, each line goes through translate_line.
  // Pending errors are rendered first, once, followed by LF.
  [[nodiscard]] GStringUTF8 translate_message(const GStringUTF8& message);
  // A keyed line (first byte 0x03) becomes its text with the parameters inserted; any other
  // line is returned unchanged.
  [[nodiscard]] GStringUTF8 translate_line(const GStringUTF8& line);
  // The text and number of a key (leading 0x03 bytes ignored); both empty when unknown.
  void find_text(const GStringUTF8& key, GStringUTF8& text, GStringUTF8& number) const;
  // Fills every placeholder "%N!conversion!" of `text` with `value`; without one, a parameter
  // (number > 0) is appended on a line of its own through "DjVuMessage.Parameter". Conversions
  // d i u o x X format the value as an integer, f e E g G as a floating-point number, s as
  // text; a conversion starting with a byte >= 0x80, and any other conversion, length modifier
  // or a width or precision above 999, insert the value unchanged.
  void insert_parameter(GStringUTF8& text, int number, const GStringUTF8& value);

  [[nodiscard]] const MessageMap& messages() const { return message_map_; }
  [[nodiscard]] const GStringUTF8& pending_errors() const { return pending_errors_; }
  // Adds a message text to the pending errors (on a line after the ones already there).
  void add_pending_error(const GStringUTF8& message);

 private:
  // `depth` counts the nested renderings above this one (VT messages, parameter lines).
  GStringUTF8 render_line(const GStringUTF8& line, int depth);
  GStringUTF8 parameter_line(const GStringUTF8& value, int depth);
  void insert_parameter_at(GStringUTF8& text, int number, const GStringUTF8& value, int depth);

  MessageMap message_map_;
  GStringUTF8 pending_errors_;
};

// Loads `file_name` from the first directory of `directories` where it exists with BODY or HEAD
// content: records the name in `included`, appends its BODY elements to `bodies`, then loads
// each name its HEAD includes (INCLUDE name="...") that is not yet in `included`, from the
// file's own directory. A file that fails to parse adds a "DjVuMessage.failed_to_parse_XML"
// line with its URL and the reader's message to the returned error text (empty when none) and
// counts as absent. Opening failures raise.
[[nodiscard]] GStringUTF8 load_message_file(const GLinkedList<GURL>& directories,
                                            const GStringUTF8& file_name,
                                            XMLElement::ElementList& bodies,
                                            GHashMap<GStringUTF8, int32_t>& included);

// ---- The profile directories ----

// What the profile search starts from.
struct ProfileSources {
  GStringUTF8 config_directory;               // "DJVU_CONFIG_DIR" (a UTF-8 file name)
  GStringUTF8 executable;                     // file name of the running program
  GLinkedList<GStringNative> registry_paths;  // Windows registry values; none elsewhere
  GStringUTF8 default_directory;              // the installed profile directory
  GStringUTF8 language;                       // "LANGUAGE", else the user's locale name
};

// The sources of this process: the environment, /proc/self/exe, no registry, the build's
// QUILLO_PROFILE_DIR, and "LANGUAGE" or the locale name of the user's LC_MESSAGES setting (the
// locale C library state is restored).
[[nodiscard]] ProfileSources system_profile_sources();
// The profile directory list of `sources`: language directories, base directories, their
// "osi" language directories, then each base's "osi" — each existing directory once. The base
// directories, in order: the config directory; the program's directory and the "profiles"
// directories of the three levels above it; the registry paths; share/quillo/profiles beside
// the program's directory (an installed tree, wherever it was put); the default directory. Raises
// "XMLAnno.extra_body" for a languages.xml without BODY, and the reader's and stream's errors
// for one that cannot be read.
[[nodiscard]] GLinkedList<GURL> search_profile_directories(const ProfileSources& sources);
// The process-wide list, built on the first call (a failure leaves it empty for the run).
[[nodiscard]] GLinkedList<GURL> profile_directories();

// The process-wide catalogue: created empty by the first of these calls; the profile factory
// also loads it from profile_directories() (after storing it, so that a failure while loading
// leaves the empty catalogue in place). Later calls return it unchanged.
GSmartPointer<DjVuMessage> create_bare_catalogue();
GSmartPointer<DjVuMessage> create_profile_catalogue();

// Test hook: forgets the catalogue, the program name and the profile list and brings back the
// bare factory, as at process start. With `sources`, later profile searches use a copy of them
// instead of system_profile_sources().
void reset_catalogue_state(const ProfileSources* sources = nullptr);
