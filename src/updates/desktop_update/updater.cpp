/*
 * Finds, downloads, verifies and installs new versions of the Desktop. A check reads the JSON feed
 * and yields a release if it is newer than the running version; an install stores the package
 * beside the version folders, verifies its signature and signed comment, unpacks it into a staging
 * folder, inspects the result, renames it into place and begins the pending switch of the
 * `current` link. The order matters: nothing is unpacked before the signature holds, and `current`
 * is not touched before the unpacked files have passed their checks. The version that names the
 * new folder is the one in the signed comment, not the feed's text. Errors travel as sentences
 * meant for display, and temporary files are removed on the way out.
 */
#include "updates/desktop_update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "base/url.h"
#include "core/application_configuration.h"
#include "core/https_client.h"
#include "core/strict_json.h"
#include "platform/minisign.h"
#include "platform/paths.h"
#include "platform/platform_facts.h"
#include "updates/desktop_update/pending_switch.h"
#include "updates/desktop_update/status.h"

namespace tavren {

namespace {

struct FeedPlatform {
  std::string platform;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
};

struct DesktopUpdateFeed {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::vector<FeedPlatform> platforms;
};

}  // namespace

namespace strict_json {

// The four keys are required in every entry. The whole feed is read before a platform is picked,
// so an entry for some other platform that lacks one of them fails the feed too.
template <>
struct RecordTraits<FeedPlatform> {
  static constexpr std::string_view name = "FeedPlatform";
  static constexpr bool accepts_array_form = false;
  static std::span<const Field<FeedPlatform>> fields() {
    static constexpr Field<FeedPlatform> fields[] = {
        field<&FeedPlatform::platform>("platform", Absent::required),
        field<&FeedPlatform::url>("url", Absent::required),
        field<&FeedPlatform::size>("size", Absent::required),
        field<&FeedPlatform::signature>("signature", Absent::required),
    };
    return fields;
  }
};

// A feed may leave out the date and the notes; parse_desktop_update_feed then passes them on as
// empty texts.
template <>
struct RecordTraits<DesktopUpdateFeed> {
  static constexpr std::string_view name = "DesktopUpdateFeed";
  static constexpr bool accepts_array_form = false;
  static std::span<const Field<DesktopUpdateFeed>> fields() {
    static constexpr Field<DesktopUpdateFeed> fields[] = {
        field<&DesktopUpdateFeed::version>("version", Absent::required),
        field<&DesktopUpdateFeed::pub_date>("pub_date", Absent::defaulted),
        field<&DesktopUpdateFeed::notes>("notes", Absent::defaulted),
        field<&DesktopUpdateFeed::platforms>("platforms", Absent::required),
    };
    return fields;
  }
};

}  // namespace strict_json

namespace {

namespace fs = std::filesystem;

constexpr std::string_view library_file_name = "liborvel_tavren_desktop_lib.so";
constexpr std::string_view system_copy_text =
    "This copy of Orvel Tavren Desktop is updated by the system's package manager.";
constexpr std::string_view no_update_key_text = "This build has no update key.";
constexpr std::string_view package_comment_tag = "orvel-tavren-desktop";
constexpr std::string_view no_layout_text =
    "This copy of Orvel Tavren Desktop was not installed in a form that can update itself.";

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A version text that can name a folder: letters, digits, ".", "-" and "+".
bool is_folder_safe_version(std::string_view version) {
  // The bound of 64 matches max_version in version_markers_in. If this one grew alone, a longer
  // version would pass here but could not be found as a marker in the library.
  if (version.empty() || version.size() > 64) return false;
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '+';
    if (!ok) return false;
  }
  // Both pass the character test, yet as a path part they mean the folder itself and its parent.
  return version != "." && version != "..";
}

// A path inside the archive that stays inside the folder: relative, no "..", no empty name.
bool is_contained_member(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // The end is clamped to the size, so the last part sets start to size + 1 and ends the loop.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    // Compares whole parts: "a/../b" is refused, while "a..b" is an ordinary name and passes.
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A link target that stays inside the folder from the member's own place.
bool is_contained_link(std::string_view member, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth counts the folders between the package's top and the point reached. For the member
  // "lib/x/a.so" it starts at 2: the target "../../b" goes to 1, 0 and back to 1 and passes, while
  // "../../../b" reaches -1 and is refused. The member's last part is not counted, because a link
  // is resolved from the folder that holds it.
  int depth = 0;
  std::size_t start = 0;
  // The member's own folders; "." and empty parts are no folder.
  for (std::size_t slash = member.find('/'); slash != std::string_view::npos; slash = member.find('/', slash + 1)) {
    const auto part = member.substr(start, slash - start);
    if (!part.empty() && part != ".") ++depth;
    start = slash + 1;
  }
  start = 0;
  while (start <= target.size()) {
    const auto end = std::min(target.find('/', start), target.size());
    const auto part = target.substr(start, end - start);
    if (part == "..") {
      // Refused at the first step above the top, even if later parts would lead back in, since the
      // way back depends on what the outer folder is called.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Ties the libarchive handle to the scope, so the many early returns in unpack_archive need no
// cleanup of their own.
struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};
// Freeing the disk writer also closes it, and closing is when libarchive applies the folder times
// and modes it has put off. That happens as unpack_archive returns, before check_unpacked_tree
// walks the result.
struct ArchiveWriter {
  archive* handle = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(handle); }
};

// The mode a member is written with: the application's own, never more than 0755, always
// readable and writable by its owner (directories also searchable), so nothing unpacked is
// set-id, sticky or writable by others, and a failed install can remove all of it.
mode_t masked_mode(mode_t mode, unsigned type) {
  const mode_t owner = type == AE_IFDIR ? 0700 : 0600;
  // Worked through for files: 04777 becomes 0755, 0666 becomes 0644 and 0444 becomes 0644. A
  // folder of 0555 becomes 0755.
  return (mode & 0755) | owner;
}

// Writes members while it reads them, so a failure leaves a partly filled folder behind; the
// caller owns that folder and removes it.
std::expected<void, std::string> unpack_archive(const fs::path& package, const fs::path& into,
                                                const DesktopUnpackLimits& limits) {
  ArchiveReader reader;
  ArchiveWriter writer;
  if (!reader.handle || !writer.handle) return std::unexpected(std::string("The package could not be opened."));
  // With gzip and tar alone enabled, a package in another archive format is refused instead of
  // being handed to a further libarchive parser.
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  // Members are written under the unpack folder's absolute path, so libarchive's own refusal of
  // absolute paths cannot be used; the member names are checked before that (is_contained_member).
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                    ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.handle, package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected("The package is not a readable archive: " + std::string(archive_error_string(reader.handle)));
  }
  archive_entry* entry = nullptr;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    const int next = archive_read_next_header(reader.handle, &entry);
    if (next == ARCHIVE_EOF) break;
    // Takes anything but a plain success as failure, libarchive's warnings and retry codes
    // included.
    if (next != ARCHIVE_OK) {
      return std::unexpected("The package is not a readable archive: " + std::string(archive_error_string(reader.handle)));
    }
    // Counts headers before any are skipped, so entries such as "./" use up the limit as well.
    if (++entries > limits.max_entries) {
      return std::unexpected("The package holds more than " + std::to_string(limits.max_entries) + " entries.");
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // This is the archive's own top folder, which already exists as the unpack folder. An entry
    // without a name is dropped here too.
    if (name.empty() || name == ".") continue;
    if (!is_contained_member(name)) return std::unexpected("The package holds a path outside its folder: " + name);
    const auto type = archive_entry_filetype(entry);
    // libarchive has no file type for a hard link; it shows in this field while the type may look
    // like a regular file. It must therefore be asked for apart from the type tests below.
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected("The package holds a hard link: " + name);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // Judges the target as text, one link at a time. What several links do together is tested by
      // check_unpacked_tree once they are on disk.
      if (!target || !is_contained_link(name, target)) {
        return std::unexpected("The package holds a link leading outside its folder: " + name);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("The package holds a special file: " + name);
    }
    if (type == AE_IFREG) {
      // The declared size is what the file is written to (the disk writer stops there).
      const auto size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      // The sum of sizes stays at or below max_bytes, so the subtraction cannot wrap, whereas
      // adding size to bytes first could. With a limit of 100 and 80 used, a file of 30 is refused
      // because 30 is more than the 20 left. The negative test comes before the cast, which would
      // turn such a size into a huge number.
      if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - bytes) {
        return std::unexpected("The package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes.");
      }
      bytes += static_cast<std::uint64_t>(size);
    }
    // Set before the header is written, because the disk writer takes the mode from the entry.
    archive_entry_set_perm(entry, masked_mode(archive_entry_perm(entry), type));
    archive_entry_set_pathname(entry, (into / name).c_str());
    if (archive_write_header(writer.handle, entry) != ARCHIVE_OK) {
      return std::unexpected("The package could not be unpacked: " + std::string(archive_error_string(writer.handle)));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      // Data comes in blocks with their offsets, so the holes of a sparse file are carried over
      // and not filled by this loop.
      for (;;) {
        const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) {
          return std::unexpected("The package could not be unpacked: " + std::string(archive_error_string(reader.handle)));
        }
        if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK) {
          return std::unexpected("The package could not be unpacked: " + std::string(archive_error_string(writer.handle)));
        }
      }
    }
    // Finishing completes the file and applies its times and mode, so an error can still surface
    // after the last block was written.
    if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK) {
      return std::unexpected("The package could not be unpacked: " + std::string(archive_error_string(writer.handle)));
    }
  }
  return {};
}

// Drops empty parts but keeps "." and "..": "a//../b/" gives "a", "..", "b". Callers deal with the
// dots themselves.
std::vector<std::string> path_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Follows the link at `link` (relative to `root`) as the system would, every link on the way
// included, and tells whether it ends inside `root`. A part that does not exist ends the
// following of links (nothing below it can be one); the rest is taken as it is written.
bool link_resolves_inside(const fs::path& root, const fs::path& link) {
  // Bounds the work for links that point at each other, such as a to b and b to a: following the
  // 41st link gives false. Linux itself gives up beyond 40.
  constexpr int max_links = 40;
  // The real folders walked so far, relative to root; an empty list means root itself. No link is
  // put in here, so taking off the last part for ".." gives the true parent.
  std::vector<std::string> at = path_parts(link.parent_path().generic_string());
  std::deque<std::string> pending;
  fs::path here = root / link;
  for (int followed = 0;;) {
    std::error_code error;
    const auto target = fs::read_symlink(here, error);
    if (error || target.is_absolute() || ++followed > max_links) return false;
    const auto parts = path_parts(target.generic_string());
    // The target's parts go in front of what was still to be walked. For "a/l" pointing to
    // "../b/c", where "b" points to "d", the list is "..", "b", "c"; after ".." and on meeting the
    // link "b" it becomes "d", "c", and the walk ends at "d/c".
    pending.insert(pending.begin(), parts.begin(), parts.end());
    bool another_link = false;
    while (!pending.empty() && !another_link) {
      const std::string part = std::move(pending.front());
      pending.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        // At root already, so this step would leave it.
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      here = root;
      for (const auto& folder : at) here /= folder;
      here /= part;
      if (fs::symlink_status(here, error).type() == fs::file_type::symlink) {
        another_link = true;  // resolved from the folder it is in
      } else {
        at.push_back(part);
      }
    }
    // Nothing is left to walk and no step went above root, so the link ends inside it.
    if (!another_link) return true;
  }
}

// Checks the whole unpacked tree: only folders, regular files and links that resolve inside it.
std::expected<void, std::string> check_unpacked_tree(const fs::path& root) {
  std::error_code error;
  // The iterator does not enter folders through links, so the walk stays in the tree and links are
  // judged by link_resolves_inside. A failed step sets error, which ends the loop and is reported
  // after it.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto relative = it->path().lexically_relative(root);
    const auto type = it->symlink_status(error).type();
    if (type == fs::file_type::symlink) {
      // Catches what the text test in unpack_archive cannot. With "d" pointing to "." and "e"
      // pointing to "d/..", both texts look contained, since "d" counts as one folder down. On
      // disk "d" is the root, so the ".." after it leaves the package, and "e" is refused here.
      if (!link_resolves_inside(root, relative)) {
        return std::unexpected("The package holds a link leading outside its folder: " + relative.generic_string());
      }
    } else if (type != fs::file_type::regular && type != fs::file_type::directory) {
      return std::unexpected("The package holds a special file: " + relative.generic_string());
    }
  }
  if (error) return std::unexpected("The unpacked package could not be checked: " + error.message());
  return {};
}

// The parts of an ELF header that say which machine runs the file: the magic, class, byte order
// and header version (bytes 0 to 6) and the machine (bytes 18 and 19, in 32- and 64-bit files).
std::optional<std::string> elf_machine_identity(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // EI_NIDENT is 16, so this reads 20 bytes, enough to reach the machine field at 18 and 19. A
  // shorter file fails the read and has no identity.
  char header[EI_NIDENT + 4] = {};
  if (!in.read(header, sizeof header)) return std::nullopt;
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // EI_VERSION is 6, so the first string takes 7 bytes and the whole identity is 9, with zero
  // bytes kept because the lengths are given. The OS ABI byte at 7 is left out, so files that
  // differ there still match. The machine bytes can be compared raw because the byte order is part
  // of the identity.
  return std::string(header, EI_VERSION + 1) + std::string(header + 18, 2);
}

std::expected<void, std::string> check_machine(const fs::path& file, std::string_view what) {
  // Worked out once per process from the running executable, and then reused for each file
  // checked.
  static const auto running = [] () -> std::optional<std::string> {
    const auto self = platform::current_executable_path();
    return self ? elf_machine_identity(*self) : std::nullopt;
  }();
  const auto identity = elf_machine_identity(file);
  if (!identity) return std::unexpected("The package's " + std::string(what) + " is not a program.");
  // If the running program's own identity could not be read, there is nothing to compare with and
  // the package is refused.
  if (!running || *identity != *running) {
    return std::unexpected("The package's " + std::string(what) + " is built for another machine.");
  }
  return {};
}

// The same characters as is_folder_safe_version accepts. The two have to change together, or a
// version accepted there would be cut short when looked for in the library.
bool is_version_marker_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
}

// Every version the file's version markers name (a marker: the prefix, 1 to 64 version
// characters, a NUL), read in pieces.
std::expected<std::set<std::string>, std::string> version_markers_in(const fs::path& file) {
  constexpr std::size_t max_version = 64;
  constexpr std::size_t piece = 1 << 20;
  const std::string_view prefix = desktop_version_marker_prefix;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("The package's desktop library could not be read."));
  std::set<std::string> versions;
  std::string window;
  bool at_end = false;
  while (!at_end) {
    // The window starts with the tail kept from the last round, so a marker split between two
    // pieces is whole again once the next piece is added.
    const auto kept = window.size();
    window.resize(kept + piece);
    in.read(window.data() + kept, static_cast<std::streamsize>(piece));
    window.resize(kept + static_cast<std::size_t>(in.gcount()));
    // A short read sets the end. For a file whose length is an exact multiple of the piece, a
    // further read of 0 bytes does so, and the kept tail is then still judged.
    at_end = !in;
    if (in.bad()) return std::unexpected(std::string("The package's desktop library could not be read."));
    // The tail a marker that begins there could still need is looked at again with the next piece.
    std::size_t keep_from = window.size() > prefix.size() + max_version ? window.size() - prefix.size() - max_version : 0;
    for (auto found = window.find(prefix); found != std::string::npos; found = window.find(prefix, found + 1)) {
      const auto start = found + prefix.size();
      // A marker may need 65 bytes after its prefix: 64 characters and the NUL. With 64 or fewer
      // in the window the verdict waits for the next piece, unless the file has ended, when what
      // is there must do.
      if (!at_end && window.size() - start <= max_version) {
        keep_from = std::min(keep_from, found);
        break;
      }
      std::size_t end = start;
      while (end < window.size() && end - start <= max_version && is_version_marker_character(window[end])) ++end;
      // The scan stops after at most 65 characters, so an overlong run fails the second test.
      // "1.4.0" followed by a NUL counts; followed by a space it does not, and neither does the
      // bare prefix with nothing after it.
      if (end > start && end - start <= max_version && end < window.size() && window[end] == '\0') {
        versions.insert(window.substr(start, end - start));
      }
    }
    window.erase(0, keep_from);
  }
  return versions;
}

// The new executable and library are programs for this machine, and the library is the version
// the signature names.
std::expected<void, std::string> check_package_contents(const fs::path& folder, const DesktopInstallLayout& layout,
                                                        std::string_view version) {
  // The header tests read 20 bytes per file, so they come before the search through the whole
  // library.
  if (auto checked = check_machine(folder / layout.executable_name, "executable"); !checked) return checked;
  if (auto checked = check_machine(folder / layout.library_name, "desktop library"); !checked) return checked;
  const auto versions = version_markers_in(folder / layout.library_name);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::unexpected(std::string("The package's desktop library does not tell its version."));
  // The markers are held in a set, so the same version named several times counts as one.
  if (versions->size() > 1) return std::unexpected(std::string("The package's desktop library tells more than one version."));
  // Compares the texts exactly, not as parsed versions: a package signed as "v1.4.0" does not
  // match a library that says "1.4.0".
  if (*versions->begin() != version) {
    return std::unexpected("The package's desktop library is version " + *versions->begin() + ", not " +
                           std::string(version) + ".");
  }
  return {};
}

bool is_regular_file_no_link(const fs::path& path) {
  std::error_code error;
  // Looks at the path itself and does not follow a link in its last part. A missing file or an
  // error gives another type and so false.
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool is_executable_file(const fs::path& path) {
  return is_regular_file_no_link(path) && ::access(path.c_str(), X_OK) == 0;
}

// Unlike is_executable_file, this also accepts a link in the last part that leads to an executable
// file.
bool is_executable_file_behind_links(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The folder of the package that holds the application: the unpacked folder itself, or its one
// top-level folder.
std::optional<fs::path> application_folder_in(const fs::path& unpacked, const DesktopInstallLayout& layout) {
  if (is_regular_file_no_link(unpacked / layout.executable_name)) return unpacked;
  std::error_code error;
  std::vector<fs::path> children;
  for (const auto& child : fs::directory_iterator(unpacked, error)) children.push_back(child.path());
  // One more entry at the top, even a plain text file, makes the choice unclear, and the package
  // is then taken to hold no application folder.
  if (error || children.size() != 1) return std::nullopt;
  if (fs::symlink_status(children.front(), error).type() != fs::file_type::directory) return std::nullopt;
  return children.front();
}

void remove_quietly(const fs::path& path) {
  // Errors are dropped so that a failed cleanup does not hide the result the caller is about to
  // return. remove_all deletes a link itself, not what it points to.
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string make_temporary_name(const fs::path& folder, std::string_view prefix) {
  // mkostemp and mkdtemp need the six "X" at the end and overwrite them in place, which is why
  // callers keep the result in a string they can change.
  return (folder / (std::string(prefix) + "XXXXXX")).string();
}

// Joins the feed, the download and the free functions below into one updater. It keeps no state
// between calls beyond its settings, key and options, so a release from an earlier check can be
// passed in later.
class FeedDesktopUpdater final : public DesktopUpdater {
 public:
  FeedDesktopUpdater(DesktopUpdaterSettings settings, platform::MinisignPublicKey key, FeedDesktopUpdaterOptions options)
      : settings_(std::move(settings)), key_(key), options_(std::move(options)) {}

  std::expected<std::optional<DesktopRelease>, std::string> check() override {
    HttpsRequest request;
    request.url = settings_.endpoint;
    request.headers.push_back({"Accept", "application/json"});
    request.timeout = std::chrono::seconds(30);
    request.low_speed_time = std::chrono::seconds(15);
    request.max_body_bytes = options_.max_feed_bytes;
    const auto response = send_https_request(request);
    if (!response) return std::unexpected(failure_text("The update feed could not be read", response.error()));
    // 204 is the feed's way of saying that there is nothing to offer: an empty result, not an
    // error.
    if (response->status == 204) return std::optional<DesktopRelease>{};
    if (response->status != 200) {
      return std::unexpected("The update feed answered with HTTP status " + std::to_string(response->status) + ".");
    }
    return parse_desktop_update_feed(response->body, settings_.running_version, desktop_update_platform_key());
  }

  std::expected<void, std::string> download_and_install(const DesktopRelease& release,
                                                        const DesktopDownloadProgress& progress) override {
    // The layout holds either the folders or the reason why there are none. A copy that cannot
    // update itself can still check, and gives that reason here before anything is downloaded.
    if (!options_.layout) return std::unexpected(options_.layout.error());
    const auto& layout = *options_.layout;
    if (!url_is_https(release.url)) return std::unexpected(std::string("The package address is not an https address."));
    std::string name = make_temporary_name(layout.root, ".desktop-update-");
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return std::unexpected("The package could not be stored: " + system_error_text(errno));
    const fs::path package(name);
    // From here on the stream owns the descriptor, and fclose below closes both. If fdopen fails,
    // the descriptor is still ours to close.
    std::FILE* file = ::fdopen(descriptor, "wb");
    if (!file) {
      ::close(descriptor);
      remove_quietly(package);
      return std::unexpected(std::string("The package could not be stored."));
    }
    auto result = download_to(release, file, progress);
    // Must come before verification, which reads the file by its path and would miss bytes still
    // in the buffer. A full disk may show up here first. The stream is closed in either case, but
    // an earlier download error is kept as the one reported.
    if (std::fclose(file) != 0 && result) result = std::unexpected(std::string("The package could not be stored."));
    // Starts as an error and is read further down only when result still holds, which means that
    // verification has put the signed version in it.
    std::expected<std::string, std::string> verified = std::unexpected(std::string());
    if (result) {
      verified = verify_desktop_package_signature(package, release.signature, key_,
                                                  desktop_package_expectation(release, settings_));
      if (!verified) result = std::unexpected(verified.error());
    }
    std::expected<void, std::string> installed;
    if (result) {
      // Takes the version text from the signature, not release.version from the feed.
      auto folder = install_desktop_package(layout, package, *verified, options_.unpack_limits);
      if (!folder) installed = std::unexpected(std::move(folder.error()));
    }
    remove_quietly(package);  // verified or not, the package itself is never kept
    if (!result) return result;
    return installed;
  }

 private:
  static std::string failure_text(std::string_view what, const HttpsError& error) {
    return std::string(what) + ": " + std::string(https_error_message(error.kind)) + ".";
  }

  static bool url_is_https(std::string_view text) {
    const auto url = parse_url(text);
    return url && url->scheme() == "https";
  }

  std::expected<void, std::string> download_to(const DesktopRelease& release, std::FILE* file,
                                               const DesktopDownloadProgress& progress) {
    // A size of 0 means unknown: progress then gets no total, and the comparison with the
    // announced size is skipped.
    const std::optional<std::uint64_t> total = release.size > 0 ? std::optional(release.size) : std::nullopt;
    HttpsRequest request;
    request.url = release.url;
    request.timeout = std::chrono::hours(1);
    request.low_speed_time = std::chrono::seconds(60);
    request.low_speed_bytes_per_second = 1024;
    // The lower bound wins: an announced 50 MB under a limit of 200 MB allows 50 MB, and an
    // announced 300 MB still allows 200 MB.
    request.max_body_bytes = total ? std::min(*total, options_.max_package_bytes) : options_.max_package_bytes;
    // A short write, as on a full disk, gives false and skips the progress call. Progress receives
    // the size of this piece, not the running sum, so the receiver has to add up.
    request.sink = [&](std::string_view bytes) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
      if (progress) progress(bytes.size(), total);
      return true;
    };
    const auto response = send_https_request(request);
    if (!response) return std::unexpected(failure_text("The package could not be downloaded", response.error()));
    if (response->status != 200) {
      return std::unexpected("The package download answered with HTTP status " + std::to_string(response->status) + ".");
    }
    // The request's bound deals with a body that is too long; this also refuses one that ended
    // early.
    if (total && response->body_bytes != *total) {
      return std::unexpected(std::string("The package is not of the size the update feed announced."));
    }
    return {};
  }

  DesktopUpdaterSettings settings_;
  platform::MinisignPublicKey key_;
  FeedDesktopUpdaterOptions options_;
};

}  // namespace

// The same key picks the feed entry and is compared with the platform in the signed comment, so
// feed, signature and program have to spell it alike.
std::string desktop_update_platform_key() {
  return platform::operating_system_name() + "-" + platform::architecture_name();
}

DesktopPackageExpectation desktop_package_expectation(const DesktopRelease& release,
                                                      const DesktopUpdaterSettings& settings) {
  DesktopPackageExpectation expected;
  if (const auto url = parse_url(release.url)) {
    const auto path = url->pathname();
    // A path of "/d/app.tar.gz" gives "app.tar.gz". Without a slash, rfind gives npos, and adding
    // 1 wraps to 0, so the whole path is taken. An address that does not parse leaves the name
    // empty, which the verification refuses.
    expected.file = path.substr(path.rfind('/') + 1);
  }
  expected.version = release.version;
  expected.platform = desktop_update_platform_key();
  expected.running_version = settings.running_version;
  expected.stable_channel = settings.stable_channel;
  return expected;
}

// Builds the text that verify_desktop_package_signature takes apart, so the two must change
// together. A file name with a space would make a fifth word and be refused there.
std::string desktop_package_trusted_comment(std::string_view file, std::string_view version, std::string_view platform) {
  return std::string(package_comment_tag) + " file:" + std::string(file) + " version:" + std::string(version) +
         " platform:" + std::string(platform);
}

std::expected<std::string, std::string> verify_desktop_package_signature(const fs::path& package,
                                                                         std::string_view signature_text,
                                                                         const platform::MinisignPublicKey& key,
                                                                         const DesktopPackageExpectation& expected) {
  // Comes first because the words used below are taken from the comment this call has verified.
  const auto verified = platform::verify_minisign_file(package, signature_text, key);
  if (!verified) return std::unexpected("The package's signature did not verify: " + verified.error());

  // "orvel-tavren-desktop file:<file> version:<version> platform:<platform>", nothing else.
  std::vector<std::string_view> words;
  const std::string_view comment = verified->trusted_comment;
  // Splits at single spaces. Two spaces in a row give an empty word, which breaks the count of
  // four or the expected labels, so the form has to match exactly.
  for (std::size_t start = 0; start < comment.size();) {
    const auto end = std::min(comment.find(' ', start), comment.size());
    words.push_back(comment.substr(start, end - start));
    start = end + 1;
  }
  // Gives the text after the label, or nothing when the word is missing, has another label or ends
  // right after it. "version:1.4.0" gives "1.4.0".
  const auto value = [&](std::size_t index, std::string_view key_name) -> std::optional<std::string_view> {
    if (index >= words.size() || !words[index].starts_with(key_name) || words[index].size() == key_name.size()) {
      return std::nullopt;
    }
    return words[index].substr(key_name.size());
  };
  const auto file = value(1, "file:");
  const auto version = value(2, "version:");
  const auto platform_key = value(3, "platform:");
  if (words.size() != 4 || words[0] != package_comment_tag || !file || !version || !platform_key) {
    return std::unexpected(std::string("The package's signature does not name its file, version and platform."));
  }
  // Binds the signature to the file asked for, so a validly signed package stored under another
  // name is refused.
  if (expected.file.empty() || *file != expected.file) {
    return std::unexpected("The package was signed as " + std::string(*file) + ", not as " + expected.file + ".");
  }
  if (*platform_key != expected.platform) {
    return std::unexpected("The package was signed for " + std::string(*platform_key) + ", not for " + expected.platform +
                           ".");
  }
  const auto signed_version = parse_desktop_version(*version);
  const auto offered = parse_desktop_version(expected.version);
  // Offered and signed version are compared as parsed versions, so "v1.4.0" and "1.4.0" agree. The
  // folder test looks at the signed text, since that is what names the folder.
  if (!is_folder_safe_version(*version) || !signed_version || !offered || *signed_version != *offered) {
    return std::unexpected("The package was signed as version " + std::string(*version) + ", not as the offered " +
                           expected.version + ".");
  }
  const auto running = parse_desktop_version(expected.running_version);
  // Strictly newer: with 1.4.0 running, a signed 1.4.0 or 1.3.9 is refused, so an old package does
  // not come back through its still valid signature. A running version that does not read also
  // refuses the install.
  if (!running || !(*signed_version > *running)) {
    return std::unexpected("The package's version " + std::string(*version) + " is not newer than the running " +
                           expected.running_version + ".");
  }
  // On the stable channel a signed "1.5.0-beta.1" stops here, even if the feed offered it.
  if (expected.stable_channel && !signed_version->pre_release.empty()) {
    return std::unexpected("The package's version " + std::string(*version) + " is not a stable release.");
  }
  return std::string(*version);
}

std::expected<std::optional<DesktopRelease>, std::string> parse_desktop_update_feed(std::string_view text,
                                                                                    std::string_view running_version,
                                                                                    std::string_view platform_key) {
  const auto feed = strict_json::read_record_document<DesktopUpdateFeed>(text);
  if (!feed) return std::unexpected("The update feed could not be read: " + feed.error().message() + ".");
  if (!is_folder_safe_version(feed->version)) {
    return std::unexpected(std::string("The update feed names a version that cannot name a folder."));
  }
  const auto offered = parse_desktop_version(feed->version);
  if (!offered) return std::unexpected("The update feed names a version that does not read: " + feed->version + ".");
  const auto running = parse_desktop_version(running_version);
  // Returns before the platforms are looked at, so an up-to-date copy gets no error from a feed
  // without a package for it. If the running version does not read, the feed's version counts as
  // an offer.
  if (running && !(*offered > *running)) return std::optional<DesktopRelease>{};
  for (const auto& entry : feed->platforms) {
    // The first entry with the key decides; a later one with the same key is not looked at.
    if (entry.platform != platform_key) continue;
    // Has to be refused here, because download_to takes a size of 0 as unknown and would skip its
    // size comparison.
    if (entry.size == 0) return std::unexpected(std::string("The update feed announces a package of 0 bytes."));
    return std::optional(DesktopRelease{feed->version, feed->pub_date.value_or(""), feed->notes.value_or(""), entry.url,
                                        entry.size, entry.signature});
  }
  // An error and not an empty result: a newer version exists, but this platform cannot get it.
  return std::unexpected("The update feed offers no package for " + std::string(platform_key) + ".");
}

std::expected<DesktopInstallLayout, std::string> find_desktop_install_layout(const fs::path& executable) {
  std::error_code error;
  // Resolves links, so a start through `current` still gives the real version folder. For an
  // executable in "root/orvel-tavren-desktop-1.4.0", that folder becomes running_folder and "root"
  // becomes the root.
  const auto resolved = fs::canonical(executable, error);
  if (error) return std::unexpected(std::string(no_layout_text));
  DesktopInstallLayout layout;
  layout.running_folder = resolved.parent_path();
  layout.root = layout.running_folder.parent_path();
  layout.executable_name = resolved.filename().string();
  layout.library_name = std::string(library_file_name);
  const auto current = layout.root / desktop_install_current_link;
  // A real folder named `current` is no such layout, because the switch between versions works by
  // changing a link.
  if (fs::symlink_status(current, error).type() != fs::file_type::symlink) return std::unexpected(std::string(no_layout_text));
  const auto target = fs::canonical(current, error);
  // The link must lead to the very folder this program runs from; a copy lying beside the one in
  // use is not updated.
  if (error || target != layout.running_folder) return std::unexpected(std::string(no_layout_text));
  // An install creates, renames and removes entries directly in the root, which takes write and
  // search permission there.
  if (::access(layout.root.c_str(), W_OK | X_OK) != 0) return std::unexpected(std::string(system_copy_text));
  return layout;
}

// Goes through the link, so the path names whichever version `current` leads to when it is used,
// not the one running now.
fs::path desktop_stable_executable(const DesktopInstallLayout& layout) {
  return layout.root / desktop_install_current_link / layout.executable_name;
}

fs::path desktop_restart_executable(const fs::path& running_executable) {
  const auto stable =
      running_executable.parent_path().parent_path() / desktop_install_current_link / running_executable.filename();
  // Prefers the path through `current`, so that a restart after a switch starts the new version.
  // If no executable file is there, the running one is started again.
  return is_executable_file_behind_links(stable) ? stable : running_executable;
}

std::expected<fs::path, std::string> install_desktop_package(const DesktopInstallLayout& layout, const fs::path& package,
                                                             std::string_view version, const DesktopUnpackLimits& limits) {
  if (!is_folder_safe_version(version)) return std::unexpected("The offered version cannot name a folder: " + std::string(version));
  // Asked again at install time, since the permissions may have changed after the layout was
  // found.
  if (::access(layout.root.c_str(), W_OK | X_OK) != 0) return std::unexpected(std::string(system_copy_text));
  // Placed in the root so that the rename below stays within one file system; rename cannot move a
  // folder to another.
  std::string staging_name = make_temporary_name(layout.root, ".desktop-unpack-");
  if (!::mkdtemp(staging_name.data())) return std::unexpected("The package could not be unpacked: " + system_error_text(errno));
  const fs::path staging(staging_name);
  // Removes the staging folder on each return from here on. After a success it holds at most what
  // was left around the moved folder; if the staging folder itself was moved, there is nothing to
  // remove and that is no error.
  struct StagingCleanup {
    fs::path path;
    ~StagingCleanup() { remove_quietly(path); }
  } cleanup{staging};

  if (auto unpacked = unpack_archive(package, staging, limits); !unpacked) return std::unexpected(std::move(unpacked.error()));
  // Comes before the tests below, which open files by path and would follow links in the folders
  // on the way.
  if (auto checked = check_unpacked_tree(staging); !checked) return std::unexpected(std::move(checked.error()));
  const auto folder = application_folder_in(staging, layout);
  if (!folder || !is_executable_file(*folder / layout.executable_name)) {
    return std::unexpected("The package holds no executable named " + layout.executable_name + ".");
  }
  if (!is_regular_file_no_link(*folder / layout.library_name)) {
    return std::unexpected("The package holds no desktop library named " + layout.library_name + ".");
  }
  if (auto checked = check_package_contents(*folder, layout, version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // The new version's folder: "orvel-tavren-desktop-<version>", with a number after it when a
  // folder of that name is there already (never the running one).
  const std::string base = "orvel-tavren-desktop-" + std::string(version);
  fs::path target = layout.root / base;
  std::error_code error;
  // Anything but a clear "not found" counts as taken, a dangling link or a failed look included.
  // The names tried are the base, then "-2" up to "-100"; when that last one is taken too, attempt
  // is 101 and the install gives up.
  for (int attempt = 2; fs::symlink_status(target, error).type() != fs::file_type::not_found; ++attempt) {
    if (attempt > 100) return std::unexpected(std::string("No free folder name for the new version."));
    target = layout.root / (base + "-" + std::to_string(attempt));
  }
  // The checked folder appears under its final name in one step, so no half-written version is
  // seen there.
  if (::rename(folder->c_str(), target.c_str()) != 0) {
    return std::unexpected("The new version could not be put in place: " + system_error_text(errno));
  }

  // The switch of `current`, pending until the new copy confirms its start (pending_switch.h).
  if (auto switched = begin_pending_desktop_switch(layout.root, layout.running_folder.filename().string(),
                                                   target.filename().string(), version);
      !switched) {
    // Otherwise the folder would stay behind unused, and a retry would have to take the next
    // number.
    remove_quietly(target);
    return std::unexpected("The new version could not be switched to: " + switched.error());
  }
  return target;
}

std::expected<std::shared_ptr<DesktopUpdater>, std::string> make_feed_desktop_updater(
    const DesktopUpdaterSettings& settings, FeedDesktopUpdaterOptions options) {
  const auto endpoint = parse_url(settings.endpoint);
  if (!endpoint) return std::unexpected("The update feed address does not read: " + settings.endpoint);
  if (endpoint->scheme() != "https") return std::unexpected(std::string("The update feed address is not an https address."));
  // A key of nothing but white space means that none was set, and gets its own message instead of
  // a parse error.
  if (settings.public_key.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected(std::string(no_update_key_text));
  }
  const auto key = platform::parse_minisign_public_key(settings.public_key);
  if (!key) return std::unexpected("The update signing key does not read: " + key.error());
  return std::make_shared<FeedDesktopUpdater>(settings, *key, std::move(options));
}

std::expected<std::shared_ptr<DesktopUpdater>, std::string> make_running_copy_updater(const DesktopUpdaterSettings& settings) {
  FeedDesktopUpdaterOptions options;
  // A failed search for the layout is not returned here but kept in the options, so the updater is
  // still made and can check; download_and_install reports the reason.
  if (const auto executable = platform::current_executable_path()) options.layout = find_desktop_install_layout(*executable);
  return make_feed_desktop_updater(settings, std::move(options));
}

}  // namespace tavren
