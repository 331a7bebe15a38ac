/*
 * Makes the bundled Core the managed runtime. The preparing half verifies the bundled file, copies
 * it into its version folder unless a matching copy is there, and flushes it; the committing half
 * then writes the pointer and the shim that lead to the copy. That order is the main rule:
 * whatever fails or stops before the commit, the old pointer stays. A stop token runs through the
 * preparing half, while the commit takes none. The variant with a deadline runs both halves on its
 * own thread and settles under one mutex whether the commit may still happen. Stopping the Core
 * daemon is a separate command.
 */
#include "updates/core_update/promotion.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "core/core_executable.h"
#include "core/core_process.h"
#include "core/state_file.h"
#include "updates/core_update/managed.h"
#include "updates/update_time.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_chunk_bytes = 65536;
constexpr std::size_t commit_hex_length = 40;
constexpr std::string_view core_commit_member = "coreCommit";
constexpr std::string_view partial_file_prefix = ".orvel-tavren-";
constexpr std::string_view partial_file_suffix = ".partial";

constexpr std::string_view version_unavailable_detail = "reviewed bundled Core version is unavailable";
constexpr std::string_view unsafe_version_detail = "unsafe version component";
constexpr std::string_view commit_unavailable_detail = "reviewed bundled Core commit is unavailable";
constexpr std::string_view directory_unavailable_detail = "managed Core directory is unavailable";
constexpr std::string_view missing_shim_parent_detail = "missing shim parent directory";

// The shim: finds its own folder, reads the last relativePath line of current.json there, accepts
// only a version folder's Core, and replaces itself with it, arguments untouched.
constexpr std::string_view shim_text =
    "#!/bin/sh\n"
    "# Runs the managed Orvel Tavren Core that current.json beside this script names, with the\n"
    "# arguments passed on unchanged.\n"
    "case $0 in */*) root=${0%/*} ;; *) root=. ;; esac\n"
    "root=$(CDPATH= cd -- \"$root\" && pwd -P) || exit 127\n"
    "pointer=$root/current.json\n"
    "[ -f \"$pointer\" ] || exit 127\n"
    "relative=$(sed -n 's|^[[:space:]]*\"relativePath\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*$|\\1|p' "
    "\"$pointer\" | tail -n 1)\n"
    "case $relative in\n"
    "  ''|*/../*|*/./*|../*|./*|/*) exit 127 ;;\n"
    "  versions/*/orvel-tavren) ;;\n"
    "  *) exit 127 ;;\n"
    "esac\n"
    "target=$root/$relative\n"
    "[ -f \"$target\" ] && [ -x \"$target\" ] || exit 127\n"
    "exec \"$target\" \"$@\"\n";

std::unexpected<CoreUpdateError> staging_error(std::string detail) {
  return std::unexpected(CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, std::move(detail)));
}

std::unexpected<CoreUpdateError> manifest_error(std::string_view detail) {
  return std::unexpected(CoreUpdateError::with_detail(CoreUpdateErrorKind::invalid_manifest, std::string(detail)));
}

std::unexpected<CoreUpdateError> stopped() { return staging_error(std::string(promotion_stopped_detail)); }

std::string system_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

std::string process_id_text() { return std::to_string(static_cast<long long>(::getpid())); }

constexpr mode_t executable_mode = 0755;

// Writes the content to a fresh temporary file beside the target (flushed), gives it the mode,
// renames it over the target and flushes the folder, so that the new file survives a power cut.
CoreUpdateResult<void> replace_file(const fs::path& target, std::string_view content,
                                    std::optional<fs::perms> mode = std::nullopt) {
  // An error before the rename leaves the target untouched; an error from the folder flush comes
  // after it, when the target already holds the new content.
  auto temp = write_temp_beside(target, content);
  if (!temp) return staging_error(std::move(temp.error()));
  // The mode is set before the rename, so the new shim does not appear under its name without its
  // execute bits.
  if (mode) {
    std::error_code error;
    fs::permissions(*temp, *mode, fs::perm_options::replace, error);
    if (error) return staging_error(error.message());
  }
  if (auto renamed = rename_temp_into_place(*temp, target); !renamed) return staging_error(std::move(renamed.error()));
  if (auto synced = sync_folder(target.parent_path()); !synced) return staging_error(std::move(synced.error()));
  return {};
}

// Creates the parent folder and its missing ancestors, 0755 at most whatever the umask.
CoreUpdateResult<void> create_parent(const fs::path& path, std::string_view missing_detail) {
  const auto parent = path.parent_path();
  if (parent.empty()) return staging_error(std::string(missing_detail));
  if (auto created = create_folders(parent); !created) return staging_error(std::move(created.error()));
  return {};
}

// A write may take fewer bytes than asked, and a signal may interrupt it before any are taken;
// both cases go round again with what is left. With 65536 bytes asked and 40000 taken, the next
// call gets 25536.
bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies the bytes of the source over the partial file, with the mode of an executable, and
// flushes them to disk before the partial file may be renamed anywhere.
CoreUpdateResult<void> copy_bytes(const fs::path& source, const fs::path& partial, std::stop_token stop) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return staging_error("the bundled Core cannot be read: " + system_text(errno));
  // O_TRUNC clears what an earlier attempt left under this name. A new file starts without access
  // for others and gets its final mode once all bytes are in.
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) return staging_error("the partial file cannot be written: " + system_text(errno));
  // The error text is built from errno before this closes the descriptor, since close may change
  // errno.
  const auto fail = [out](std::unexpected<CoreUpdateError> error) {
    ::close(out);
    return error;
  };
  std::vector<char> buffer(read_chunk_bytes);
  while (in) {
    if (stop.stop_requested()) return fail(stopped());
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = in.gcount();
    // The final read comes up short and sets the end-of-file state but still delivers bytes, so
    // they are written before the loop tests the stream: 150000 bytes arrive as 65536, 65536 and
    // 18928.
    if (count > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(count))) {
      return fail(staging_error("the partial file cannot be written: " + system_text(errno)));
    }
  }
  if (in.bad()) return fail(staging_error("the bundled Core cannot be read: " + system_text(errno)));
  // fchmod ignores the umask, unlike the mode given to open, so the copy gets exactly 0755.
  if (::fchmod(out, executable_mode) != 0 || ::fsync(out) != 0) {
    return fail(staging_error("the partial file cannot be written: " + system_text(errno)));
  }
  if (::close(out) != 0) return staging_error("the partial file cannot be written: " + system_text(errno));
  return {};
}

// The copy and every folder entry from the runtime root down to it, on disk: a pointer may name
// the copy only after this, so that a power cut cannot leave the pointer without its Core.
CoreUpdateResult<void> make_copy_durable(const fs::path& copy, const fs::path& root) {
  if (auto synced = sync_file(copy); !synced) return staging_error(std::move(synced.error()));
  // A copy in versions/3.0.101 below the root flushes that folder, then versions, then the root,
  // and stops. The test against the folder's own parent ends the walk at "/" if the root is not
  // met on the way.
  for (fs::path folder = copy.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (auto synced = sync_folder(folder); !synced) return staging_error(std::move(synced.error()));
    if (folder == root || folder == folder.parent_path()) break;
  }
  return {};
}

ManagedCorePointer make_pointer(const ReviewedCoreVersion& version, std::string commit, std::string relative_path,
                                std::string_view digest, std::chrono::system_clock::time_point now) {
  ManagedCorePointer pointer;
  pointer.schema = std::string(core_install_schema);
  pointer.version = version.text;
  pointer.source_commit = std::move(commit);
  pointer.target = std::string(managed_core_target);
  pointer.relative_path = std::move(relative_path);
  pointer.sha256 = std::string(digest);
  pointer.installed_at = format_update_timestamp(now);
  return pointer;
}

}  // namespace

BundledPromotionInputs build_bundled_promotion_inputs() {
  BundledPromotionInputs inputs;
  inputs.verify_bundled = [] { return verify_bundled_core(); };
  inputs.expected_digest = build_bundled_core_trust().expected_digest;
  inputs.reviewed_version = get_reviewed_core_version();
  inputs.commit_build_text = std::string(reviewed_core_commit_build_text());
  inputs.manifest_text = std::string(reviewed_release_manifest_text());
  return inputs;
}

// The build text wins when, trimmed, it is 40 hexadecimal characters; otherwise the manifest's
// member is used, which must match without trimming. A member of 39 characters therefore gives
// none.
std::optional<std::string> reviewed_core_commit(std::string_view build_text, std::string_view manifest_text) {
  const std::string_view trimmed = trim_unicode_white_space(build_text);
  if (is_ascii_hex(trimmed, commit_hex_length)) return std::string(trimmed);
  const auto manifest = nlohmann::json::parse(manifest_text, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return std::nullopt;
  const auto member = manifest.find(core_commit_member);
  if (member == manifest.end() || !member->is_string()) return std::nullopt;
  const auto& commit = member->get_ref<const std::string&>();
  if (!is_ascii_hex(commit, commit_hex_length)) return std::nullopt;
  return commit;
}

// Success means the whole file was hashed and matched. A mismatch gives the integrity error, while
// an unreadable file or a stop gives a staging error, so the two can be told apart.
CoreUpdateResult<void> verify_file_digest(const fs::path& file, std::string_view expected_digest,
                                          std::stop_token stop) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return staging_error(system_text(errno));
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return staging_error(error ? error.message() : "not a regular file");

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(read_chunk_bytes);
  while (in) {
    if (stop.stop_requested()) return stopped();
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = in.gcount();
    if (count > 0) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(count));
    }
  }
  if (in.bad()) return staging_error(system_text(errno));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // 32 digest bytes become 64 characters, and sodium_bin2hex adds a terminating zero, hence 65.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  // sodium_bin2hex writes lower case, so the expected digest is lowered too and may come in either
  // case.
  if (std::string_view(hex.data(), crypto_hash_sha256_BYTES * 2) != ascii_lower(expected_digest)) {
    return std::unexpected(CoreUpdateError::of(CoreUpdateErrorKind::integrity_failed));
  }
  return {};
}

namespace {

// Steps 2 to 7 of the verified copy: the destination did not verify.
CoreUpdateResult<void> copy_through_partial(const fs::path& source, const fs::path& destination,
                                            std::string_view expected_digest, std::stop_token stop) {
  if (stop.stop_requested()) return stopped();
  if (auto parent = create_parent(destination, directory_unavailable_detail); !parent) return parent;

  // The partial file lies in the destination's folder so that the rename stays within one file
  // system and replaces the destination in one step. The process id keeps two processes from
  // writing to one partial file.
  const fs::path partial =
      destination.parent_path() / (std::string(partial_file_prefix) + process_id_text() + std::string(partial_file_suffix));
  if (auto copied = copy_bytes(source, partial, stop); !copied) return copied;
  // Verified before the rename, so bytes that do not match the digest are not given the
  // destination's name.
  if (auto verified = verify_file_digest(partial, expected_digest, stop); !verified) return verified;
  if (stop.stop_requested()) return stopped();
  std::error_code error;
  fs::rename(partial, destination, error);
  if (error) return staging_error(error.message());
  if (auto synced = sync_folder(destination.parent_path()); !synced) return staging_error(std::move(synced.error()));
  // Hashes the file again under its final name, so success speaks for what a pointer will lead to,
  // not for the partial file alone.
  return verify_file_digest(destination, expected_digest, stop);
}

}  // namespace

CoreUpdateResult<void> copy_verified_core(const fs::path& source, const fs::path& destination,
                                          std::string_view expected_digest, std::stop_token stop) {
  // Any failure here, a missing file as much as a wrong digest, leads to a fresh copy; a stop does
  // too, but the copy asks the token first and gives up.
  if (verify_file_digest(destination, expected_digest, stop)) return {};
  return copy_through_partial(source, destination, expected_digest, stop);
}

std::string_view launcher_shim_text() { return shim_text; }

CoreUpdateResult<void> write_managed_pointer_and_shim(const CoreUpdatePaths& paths, const ManagedCorePointer& pointer) {
  // The pointer goes first. The shim reads it at every start, so the shim's own text does not
  // change with the version. If the shim step fails, the error is returned with the new pointer
  // already in place.
  if (auto parent = create_parent(paths.pointer, "missing parent directory"); !parent) return parent;
  if (auto written = replace_file(paths.pointer, serialize_managed_core_pointer(pointer)); !written) return written;

  const fs::path shim = paths.root / launcher_shim_file_name;
  if (auto parent = create_parent(shim, missing_shim_parent_detail); !parent) return parent;
  // Amounts to 0755: a script must be readable as well as executable for other users to run it.
  return replace_file(shim, shim_text,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

namespace {

// A promotion up to the pointer: the verified copy on disk and the pointer that will name it.
struct PreparedPromotion {
  ManagedCorePointer pointer;
  ManagedInstall install;
};

CoreUpdateResult<PreparedPromotion> prepare_promotion(const CoreUpdatePaths& paths,
                                                      const BundledPromotionInputs& inputs, std::stop_token stop) {
  // The version folder's copy is checked beside the bundled Core's verification (each hashes a
  // whole file); its answer counts only once every earlier step has passed.
  std::string relative_path;
  fs::path destination;
  std::future<bool> destination_verifies;
  // A missing or unsafe version starts no hash here, and the same checks below return before the
  // future is asked for its answer, so get does not meet an empty future.
  if (inputs.reviewed_version && is_safe_version_component(inputs.reviewed_version->text)) {
    relative_path = managed_relative_path(inputs.reviewed_version->text);
    destination = paths.root / fs::path(relative_path).make_preferred();
    // The library may run this on its own thread or leave it until get is called. The task owns
    // copies of its inputs. On an early return the future's destructor waits for a running hash,
    // which a stop request shortens.
    destination_verifies = std::async(std::launch::async | std::launch::deferred,
                                      [destination, digest = inputs.expected_digest, stop] {
                                        return static_cast<bool>(verify_file_digest(destination, digest, stop));
                                      });
  }

  // Without a verifier the bundled Core counts as not found, so the promotion fails instead of
  // going on unverified.
  auto bundled = inputs.verify_bundled ? inputs.verify_bundled() : std::unexpected(CoreError::not_found());
  if (!bundled) {
    return std::unexpected(CoreUpdateError::with_detail(
        CoreUpdateErrorKind::preflight_failed, core_error_message(bundled.error())));
  }
  if (stop.stop_requested()) return stopped();
  if (!inputs.reviewed_version) return manifest_error(version_unavailable_detail);
  const ReviewedCoreVersion& version = *inputs.reviewed_version;
  // Also refuses "." and "..", which would name the versions folder or the runtime root itself.
  if (!is_safe_version_component(version.text)) return manifest_error(unsafe_version_detail);
  auto commit = reviewed_core_commit(inputs.commit_build_text, inputs.manifest_text);
  if (!commit) return manifest_error(commit_unavailable_detail);

  // A copy that verifies already stays, and the bundled file is not read again: the copy it came
  // from was checked against the same digest.
  if (!destination_verifies.get()) {
    // The file is hashed again at the path the verification returned, so one that changed since
    // then is refused before copying; copy_through_partial then checks the copy itself.
    if (auto digest = verify_file_digest(*bundled, inputs.expected_digest, stop); !digest) {
      return std::unexpected(digest.error());
    }
    if (auto copied = copy_through_partial(*bundled, destination, inputs.expected_digest, stop); !copied) {
      return std::unexpected(copied.error());
    }
  }
  // Also a copy that was there already: an earlier promotion may have been cut off before it
  // reached the disk.
  if (auto durable = make_copy_durable(destination, paths.root); !durable) return std::unexpected(durable.error());

  std::error_code error;
  // canonical needs the file to exist, which the steps above ensure, and gives the caller a path
  // without symbolic links; the pointer keeps the relative form.
  auto canonical = fs::canonical(destination, error);
  if (error) return staging_error(error.message());
  auto pointer = make_pointer(version, std::move(*commit), std::move(relative_path), ascii_lower(inputs.expected_digest),
                              inputs.now ? inputs.now() : std::chrono::system_clock::now());
  return PreparedPromotion{std::move(pointer), ManagedInstall{version.text, std::move(canonical)}};
}

// The last step: the pointer and the shim that make the prepared copy the managed runtime.
CoreUpdateResult<ManagedInstall> commit_promotion(const CoreUpdatePaths& paths,
                                                  CoreUpdateResult<PreparedPromotion> prepared) {
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto written = write_managed_pointer_and_shim(paths, prepared->pointer); !written) {
    return std::unexpected(written.error());
  }
  return std::move(prepared->install);
}

}  // namespace

CoreUpdateResult<ManagedInstall> install_bundled_as_managed(const CoreUpdatePaths& paths,
                                                           const BundledPromotionInputs& inputs,
                                                           std::stop_token stop) {
  auto prepared = prepare_promotion(paths, inputs, stop);
  // The last point where a stop keeps the pointer from being written, since the commit takes no
  // token. It also takes the place of any error the preparation gave.
  if (stop.stop_requested()) return stopped();
  return commit_promotion(paths, std::move(prepared));
}

CoreUpdateResult<ManagedInstall> install_bundled_as_managed(const CoreUpdatePaths& paths) {
  return install_bundled_as_managed(paths, build_bundled_promotion_inputs());
}

CoreUpdateResult<ManagedInstall> install_bundled_as_managed_within(const CoreUpdatePaths& paths,
                                                                  BundledPromotionInputs inputs,
                                                                  std::chrono::milliseconds deadline) {
  // Held by both the caller and the worker through a shared pointer, because either may finish
  // first. The mutex guards `result` and `abandoned`; the stop source may be used from both
  // threads without it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<CoreUpdateResult<ManagedInstall>> result;
    bool abandoned = false;  // the caller stopped waiting: nothing may be written any more
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, paths, inputs = std::move(inputs)] {
      auto prepared = prepare_promotion(paths, inputs, shared->stop.get_token());
      // The pointer is written under the lock, and only while the caller still waits: a promotion
      // that ends after the deadline leaves the selection the caller made alone.
      std::scoped_lock lock(shared->mutex);
      // With a deadline of 1500 ms, a preparation that ends at 2000 ms finds `abandoned` set and
      // writes nothing. One that ends at 1400 ms commits under the lock, and the caller, needing
      // that lock to wake, waits for the commit and gets its result even if that goes past 1500
      // ms.
      if (shared->abandoned) return;
      shared->result = commit_promotion(paths, std::move(prepared));
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return staging_error(std::string("the bundled Core promotion could not start: ") + error.what());
  }

  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, deadline, [&] { return shared->result.has_value(); })) {
    shared->abandoned = true;
    // Only shortens the abandoned work: the hash and copy loops see it at their next chunk. The
    // flag above is what keeps the pointer from being written.
    shared->stop.request_stop();
    return staging_error("the bundled Core promotion did not finish within " + std::to_string(deadline.count()) +
                         " ms");
  }
  return std::move(*shared->result);
}

// A command that could not be run and one that exits with a code other than 0 give the same error,
// without the reason; retire_stale_daemon looks only at success or failure.
CoreUpdateResult<void> stop_core_daemon(const fs::path& executable) {
  static const std::vector<std::string> arguments = {"daemon", "stop", "--json"};
  auto output = run_core_command(executable, arguments, core_deadline::daemon_stop);
  if (!output || output->exit_code != 0) {
    return std::unexpected(CoreUpdateError::of(CoreUpdateErrorKind::daemon_stop_failed));
  }
  return {};
}

}  // namespace tavren
