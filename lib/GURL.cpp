// GURL: validation, normalisation and the conversions between URLs and file names.
//
// The algorithms work on std::string copies of the UTF-8 text; GString values are only built
// at the boundaries. Everything that depends on drive letters, UNC names or "\" separators
// asks the installed PathPlatform, so the POSIX flavour treats "\" as an ordinary byte.
#include "GURL.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "GException.h"
#include "GOS.h"

namespace {

constexpr char local_prefix[] = "file://localhost/";
constexpr size_t local_prefix_length = sizeof(local_prefix) - 1;
constexpr char unescaped_marks[] = "$-_.+!*'(),:~=";
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char utf8_byte_order_mark[] = "\xEF\xBB\xBF";

PathPlatform& platform() { return PathPlatform::current(); }

std::string std_of(const GString& text) { return std::string(text.c_str(), text.length()); }

GStringUTF8 utf8_of(const std::string& text) {
  return GStringUTF8(text.data(), static_cast<int>(text.size()));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool ends_with_slash(const std::string& text) { return !text.empty() && text.back() == '/'; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t scheme_length(const std::string& url) {
  size_t n = 0;
  while (n < url.size() && (is_ascii_letter(url[n]) || is_ascii_digit(url[n]) || url[n] == '+' ||
                            url[n] == '-' || url[n] == '.'))
    ++n;
  return (n < url.size() && url[n] == ':') ? n : 0;
}

// Start of the path: after "scheme://host" or "scheme:/host", else the first "/" after the scheme.
size_t path_offset(const std::string& url, size_t scheme) {
  size_t from = scheme + 1;
  if (from < url.size() && url[from] == '/') {
    ++from;
    if (from < url.size() && url[from] == '/') ++from;
  } else {
    from = scheme;
  }
  return std::min(url.find('/', from), url.size());
}

// Splits `text` at its first "#" or "?"; returns the cut-off part (empty if none).
std::string cut_arguments(std::string& text) {
  const size_t cut = text.find_first_of("#?");
  if (cut == std::string::npos) return std::string();
  std::string arguments = text.substr(cut);
  text.resize(cut);
  return arguments;
}

// ---- normalisation ----

// Same result as replacing "////" and then "//" by "/" until none is left.
std::string collapse_slashes(const std::string& path) {
  std::string result;
  for (const char c : path)
    if (c != '/' || result.empty() || result.back() != '/') result += c;
  return result;
}

// Same result as replacing "/./" by "/" until none is left, in one pass.
std::string drop_dot_segments(const std::string& path) {
  std::string result;
  for (const char c : path) {
    result += c;
    if (c == '/' && result.size() >= 3 && result.compare(result.size() - 3, 3, "/./") == 0)
      result.resize(result.size() - 2);
  }
  return result;
}

// A "/" of the path followed by a drive letter, ":" and "/" restarts the URL at that drive.
// `head` becomes "file://localhost/X" and `path` the rest from the ":".
void restart_at_last_drive(std::string& head, std::string& path, size_t from) {
  for (size_t slash = path.find('/', from); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash + 3 < path.size() && is_ascii_letter(path[slash + 1]) && path[slash + 2] == ':' &&
        path[slash + 3] == '/') {
      head = std::string(local_prefix) + path[slash + 1];
      path.erase(0, slash + 2);
      slash = 1;  // the search goes on after the "/" that follows the ":"
    }
  }
}

// Removes every segment followed by "/../" together with it (the leftmost first, as often as
// possible). A "/../" with nothing before it inside the path cannot be resolved: it is dropped,
// so ".." at the top stays at the top and the loop always ends. The path's first piece (before
// its first "/", such as the ":" after a drive restart) is never removed, and the last segment
// is left to the final "/.." rule.
std::string resolve_parent_segments(const std::string& path) {
  const size_t first_slash = path.find('/');
  if (first_slash == std::string::npos) return path;
  std::vector<std::string> kept;
  size_t start = first_slash + 1;
  for (size_t slash = path.find('/', start); slash != std::string::npos;
       slash = path.find('/', start)) {
    std::string segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment != "..")
      kept.push_back(std::move(segment));
    else if (!kept.empty())
      kept.pop_back();
  }
  std::string result = path.substr(0, first_slash);
  for (const std::string& segment : kept) result += "/" + segment;
  return result + "/" + path.substr(start);
}

void resolve_final_dots(std::string& path) {
  const size_t n = path.size();
  if (n >= 2 && path.compare(n - 2, 2, "/.") == 0) {
    path.resize(n - 1);
  } else if (n >= 3 && path.compare(n - 3, 3, "/..") == 0 && n > 3) {
    const size_t before = path.rfind('/', n - 4);
    if (before != std::string::npos) path.resize(before + 1);
  }
}

std::string normalize_path(const std::string& url) {
  const std::string original = url;
  const size_t offset = path_offset(url, scheme_length(url));
  std::string head = url.substr(0, offset);
  std::string path = url.substr(offset);
  const std::string arguments = cut_arguments(path);
  path = drop_dot_segments(collapse_slashes(path));
  if (starts_with(url, "file:")) {
    // "file:////server/share" names the same UNC location as "file://server/share".
    const bool deleted = !path.empty() && path[0] == '/' && starts_with(original, "file:////");
    if (deleted) path.erase(0, 1);
    if (platform().has_drives()) restart_at_last_drive(head, path, deleted ? 0 : 1);
  }
  path = resolve_parent_segments(path);
  resolve_final_dots(path);
  return head + path + arguments;
}

// On the Windows flavour "\" after the scheme is another way of writing "/".
std::string forward_slashes(std::string url) {
  if (!platform().has_drives()) return url;
  std::replace(url.begin() + static_cast<long>(scheme_length(url)), url.end(), '\\', '/');
  return url;
}

// ---- escaping ----

std::string escape_path_text(const std::string& path) {
  const PathPlatform& pf = platform();
  std::string result;
  for (const char c : path) {
    if (pf.is_separator(c)) {
      result += '/';
    } else if (is_ascii_letter(c) || is_ascii_digit(c) || (c && std::strchr(unescaped_marks, c))) {
      result += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      result += '%';
      result += hex_digits[byte >> 4];
      result += hex_digits[byte & 15];
    }
  }
  return result;
}

// "%00" is left as it stands: a NUL would silently cut the file name short.
std::string unescape_bytes(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = (text[i] == '%' && i + 2 < text.size()) ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0 && (high | low) != 0) {
      result += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string unescape_text(const std::string& text) {
  const std::string bytes = unescape_bytes(text);
  const GStringUTF8 utf8 = utf8_of(bytes);
  if (utf8.is_well_formed()) return bytes;
  return std_of(GStringUTF8(GStringNative(bytes.data(), static_cast<int>(bytes.size()))));
}

// ---- file names ----

size_t root_length(const std::string& path) {
  const PathPlatform& pf = platform();
  if (!pf.has_drives()) return (!path.empty() && path[0] == '/') ? 1 : 0;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && pf.is_separator(path[2]))
    return 3;
  if (path.size() >= 2 && pf.is_separator(path[0]) && pf.is_separator(path[1])) return 2;
  return 0;
}

// ".." cuts at the last separator, but never into the root ("C:\", "\\", "/"): ".." at the
// root stays at the root, as file systems do.
void remove_last_component(std::string& path) {
  const size_t last = path.find_last_of(platform().has_drives() ? "/\\" : "/");
  const size_t root = root_length(path);
  if (last == std::string::npos)
    path.resize(root);
  else
    path.resize(std::max(last, root));
}

std::string absolute_path(const std::string& name, const std::string* base);

// Where `absolute_path` starts for `name`; `skip` receives the bytes of the name it consumed.
std::string start_of_absolute_path(const std::string& name, const std::string* base, size_t& skip) {
  const PathPlatform& pf = platform();
  const auto start = [&] {
    return base ? absolute_path(*base, nullptr) : std_of(GOS::current_directory());
  };
  const auto separator_at = [&](size_t i) { return i < name.size() && pf.is_separator(name[i]); };
  skip = 0;
  if (!pf.has_drives()) {
    if (separator_at(0)) return "/";
    return start();
  }
  if (separator_at(0) && separator_at(1)) return "\\\\";
  if (separator_at(0)) {
    skip = 1;
    return start().substr(0, 3);
  }
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') {
    if (separator_at(2)) {
      if (separator_at(3)) {
        skip = 4;
        return "\\\\";
      }
      skip = 3;
      return std::string{upper_ascii(name[0]), ':', '\\'};
    }
    skip = 2;
    std::string from = start();
    if (from.size() < 2 || from[1] != ':' || upper_ascii(from[0]) != upper_ascii(name[0]))
      from = std_of(GStringUTF8(pf.drive_directory(name[0])));
    return from;
  }
  return start();
}

std::string absolute_path(const std::string& name, const std::string* base) {
  const PathPlatform& pf = platform();
  const size_t limit = 9 * name.size() + static_cast<size_t>(pf.path_room());
  size_t i = 0;
  std::string result = start_of_absolute_path(name, base, i);
  if (result.size() > limit) G_THROW(ERR_MSG("GURL.big_name"));
  while (i < name.size()) {
    if (pf.is_separator(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && !pf.is_separator(name[end])) ++end;
    const std::string component = name.substr(i, end - i);
    i = end;
    if (component == ".") continue;
    if (component == "..") {
      remove_last_component(result);
      continue;
    }
    if (!result.empty() && !pf.is_separator(result.back())) result += pf.separator();
    result += component;
    if (result.size() > limit) G_THROW(ERR_MSG("GURL.big_name"));
  }
  return result;
}

std::string path_to_url(const std::string& file_name) {
  std::string name = file_name;
  if (starts_with(name, utf8_byte_order_mark)) name.erase(0, 3);
  if (name.empty()) return std::string();
  const std::string path = escape_path_text(absolute_path(name, nullptr));
  if (starts_with(path, "//")) return "file://" + path.substr(2);
  if (starts_with(path, "/")) return std::string(local_prefix) + path.substr(1);
  return local_prefix + path;
}

std::string url_to_utf8_path(const std::string& url) {
  if (url.empty()) return std::string();
  const PathPlatform& pf = platform();
  const std::string b = unescape_text(url);
  if (!starts_with(b, "file:")) return std_of(GOS::last_component(utf8_of(b)));
  const std::string r = b.substr(5);
  std::string e;
  if (starts_with(r, "//localhost/"))
    e = b.substr(local_prefix_length);
  else if (starts_with(r, "///"))
    e = b.substr(8);
  else if (pf.has_drives() && r.size() > 4 && starts_with(r, "//") && is_ascii_letter(r[2]) &&
           (r[3] == ':' || r[3] == '|') && r[4] == '/')
    e = r.substr(2);
  else if (r.size() >= 3 && r[0] == '/' && r[1] != '/')
    e = r.substr(1);
  else
    e = r;
  if (pf.has_drives() && e.size() >= 3 && is_ascii_letter(e[0]) && e[1] == '|' && e[2] == '/') {
    const std::string drive_root{e[0], ':', '\\'};
    return absolute_path(e.substr(3), &drive_root);
  }
  const std::string root(1, pf.separator());
  return absolute_path(e, &root);
}

// The URL of a file name in its final form. A URL made from a file name is already in
// file-name form, so it is not re-encoded once more (which would only repeat itself forever).
std::string validated_url_of_path(const std::string& file_name) {
  const std::string url = path_to_url(file_name);
  if (url.empty()) return url;
  return normalize_path(forward_slashes(url));
}

bool is_local_file_text(const std::string& url) {
  return scheme_length(url) == 4 && starts_with(url, "file:") && url.size() > 5 && url[5] == '/';
}

}  // namespace

GURL::GURL(const GURL& other) {
  GMonitorLock guard(other.lock_);
  if (!other.valid_) other.validate(true);
  url_ = other.url_;
  if (other.valid_) validate(false);
}

GURL& GURL::operator=(const GURL& other) {
  if (this == &other) return *this;
  // The source is read under its own lock, released before the target's lock is taken, so
  // two assignments in opposite directions cannot wait for each other.
  GStringUTF8 text;
  bool source_valid = false;
  {
    GMonitorLock source_guard(other.lock_);
    if (!other.valid_) other.validate(true);
    text = other.url_;
    source_valid = other.valid_;
  }
  GMonitorLock guard(lock_);
  url_ = text;
  valid_ = false;
  if (source_valid) validate(true);
  return *this;
}

GURL GURL::from_text(const GStringUTF8& url) {
  GURL result;
  result.url_ = url;
  return result;
}

GURL GURL::from_utf8_path(const GStringUTF8& file_name) {
  return from_text(utf8_of(path_to_url(std_of(file_name))));
}

GURL GURL::from_native_path(const GStringNative& file_name) {
  return from_utf8_path(GStringUTF8(file_name));
}

GURL GURL::from_relative(const GStringUTF8& name, const GURL& base) {
  GURL as_url = from_text(name);
  as_url.validate(true);
  if (as_url.valid_) return as_url;
  const std::string relative = std_of(name);
  if (starts_with(relative, "/")) {
    // Climb to the top. The parent of the bare local prefix is, on a drive platform, the
    // current drive's root again, so the climb stops at the first step that does not shorten
    // the text, and does not leave a drive root for the bare prefix.
    GURL top = base;
    for (;;) {
      const GURL up = top.parent();
      const std::string up_text = std_of(up.text(true));
      if (up == top || up_text.size() >= std_of(top.text(true)).size()) break;
      if (platform().has_drives() && up_text == local_prefix) break;
      top = up;
    }
    // A top such as "file://localhost/C:/" already ends with the "/" the name starts with;
    // doubling it would turn "C://x" into a UNC name.
    const std::string top_text = std_of(top.text(true));
    const std::string child = escape_path_text(relative);
    return from_text(utf8_of(top_text + (ends_with_slash(top_text) ? child.substr(1) : child)));
  }
  return from_text(
      utf8_of(normalize_path(std_of(base.text(true)) + "/" + escape_path_text(relative))));
}

GStringUTF8 GURL::text(bool no_throw) const {
  GMonitorLock guard(lock_);
  if (!valid_) validate(no_throw);
  return url_;
}

void GURL::validate(bool no_throw) const {
  GMonitorLock guard(lock_);
  valid_ = true;
  std::string url = std_of(url_);
  if (url.empty()) return;
  if (scheme_length(url) < 2) {
    valid_ = false;
    if (!no_throw) G_THROW((std::string(ERR_MSG("GURL.no_protocol")) + "\t" + url).c_str());
    return;
  }
  if (is_local_file_text(url) && url != local_prefix) {
    const std::string arguments = cut_arguments(url);
    const std::string file_name = url_to_utf8_path(url);
    if (file_name.empty()) {
      valid_ = false;
      if (!no_throw) G_THROW(ERR_MSG("GURL.fail_to_file"));
      return;
    }
    const std::string encoded = validated_url_of_path(file_name);
    if (encoded.empty()) {
      valid_ = false;
      if (!no_throw) G_THROW(ERR_MSG("GURL.fail_to_URL"));
      return;
    }
    url = encoded + arguments;
  }
  url_ = utf8_of(normalize_path(forward_slashes(url)));
}

bool GURL::is_empty() const { return url_.is_empty() || text(true).is_empty(); }

bool GURL::is_local_file() const {
  GMonitorLock guard(lock_);
  return is_local_file_text(std_of(text()));
}

GURL GURL::parent() const {
  const std::string url = std_of(text());
  size_t from = scheme_length(url);
  if (from < url.size() && url[from] == ':') ++from;
  for (int slashes = 0; slashes < 2 && from < url.size() && url[from] == '/'; ++slashes) ++from;
  const size_t end = std::min(url.find_first_of("#?", from), url.size());
  size_t cut = std::string::npos;
  for (size_t i = from; i + 1 < end; ++i)
    if (url[i] == '/') cut = i;
  return from_text(utf8_of((cut == std::string::npos ? url : url.substr(0, cut)) + "/"));
}

GStringUTF8 GURL::leaf() const {
  const std::string url = std_of(text());
  const size_t end = std::min(url.find_first_of("#?"), url.size());
  const size_t slash = end == 0 ? std::string::npos : url.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return utf8_of(url.substr(start, end - start));
}

GStringUTF8 GURL::leaf_decoded() const { return unescape(leaf()); }

GStringUTF8 GURL::to_utf8_path() const { return utf8_of(url_to_utf8_path(std_of(text()))); }

GStringNative GURL::to_native_path() const { return GStringNative(to_utf8_path()); }

bool GURL::exists_as_file() const {
  if (!is_local_file()) return false;
  const GStringUTF8 name = to_utf8_path();
  return platform().file_kind(name, GStringNative(name)) == PathPlatform::FileKind::file;
}

bool GURL::exists_as_directory() const {
  if (!is_local_file()) return false;
  const GStringUTF8 name = to_utf8_path();
  return platform().file_kind(name, GStringNative(name)) == PathPlatform::FileKind::directory;
}

bool GURL::operator==(const GURL& other) const {
  const std::string mine = std_of(text(true));
  const std::string theirs = std_of(other.text(true));
  if (mine == theirs) return true;
  const auto one_extra_slash = [](const std::string& longer, const std::string& shorter) {
    return longer.size() == shorter.size() + 1 && longer.back() == '/' &&
           longer.compare(0, shorter.size(), shorter) == 0;
  };
  return one_extra_slash(mine, theirs) || one_extra_slash(theirs, mine);
}

GStringUTF8 GURL::escape_path(const GStringUTF8& path) {
  return utf8_of(escape_path_text(std_of(path)));
}

GStringUTF8 GURL::unescape(const GStringUTF8& text) { return utf8_of(unescape_text(std_of(text))); }
