/*
 * Builds a gzip-compressed pax-restricted tar in memory through a libarchive write handle whose
 * Append callback grows out_. The constructor sets the format, filter and options, then opens the
 * handle. Any failure is stored in error_, and every later Add or Finish returns it first, so the
 * first failure sticks. Finish closes the handle, which pushes the remaining tar and gzip bytes
 * into out_, then moves the string out.
 */
#include "internal/archive/writer.h"

#include <archive_entry.h>

#include <memory>

namespace kelva::archive {
namespace {

// Receives the handle's output, with `out` being the out_ member passed to archive_write_open2.
la_ssize_t Append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Lets unique_ptr free the entry on every return path of Add.
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

Writer::Writer() : a_(archive_write_new()) {
  if (!a_) {
    error_ = base::Error("archive writer: out of memory");
    return;
  }
  if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
      archive_write_set_options(a_, "gzip:!timestamp") != ARCHIVE_OK ||
      // No zero padding after the gzip stream: gzip readers call it trailing garbage.
      archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
      archive_write_open2(a_, &out_, nullptr, Append, nullptr, nullptr) != ARCHIVE_OK) {
    // Failed can read libarchive's own message, since a_ is set here.
    error_ = Failed("open");
  }
}

Writer::~Writer() {
  if (a_) archive_write_free(a_);
}

base::Error Writer::Failed(const char* what) {
  // a_ is null only when archive_write_new failed. An empty message falls back to "failed".
  const char* s = a_ ? archive_error_string(a_) : nullptr;
  return base::Error(std::string("archive writer: ") + what + ": " + (s && *s ? s : "failed"));
}

base::Error Writer::Add(std::string_view path, bool dir, std::string_view data, std::uint32_t mode,
                        std::int64_t mtime) {
  if (error_) return error_;
  // Assigning error_ as well makes this refusal stick for later calls.
  if (finished_) return error_ = base::Error("archive writer: already finished");
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  if (!e) return error_ = base::Error("archive writer: out of memory");
  const std::string name(path);
  archive_entry_copy_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
  // Only permission bits are kept: 0100644 becomes 0644. The file type comes from `dir` alone.
  archive_entry_set_perm(e.get(), mode & 07777);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  archive_entry_set_mtime(e.get(), mtime, 0);
  archive_entry_set_size(e.get(), dir ? 0 : static_cast<la_int64_t>(data.size()));
  // A warning still counts as a written header; only codes below ARCHIVE_WARN fail.
  if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return error_ = Failed(name.c_str());
  // archive_write_data may accept fewer bytes than offered, so the loop continues until all are
  // written. A zero return counts as failure, so the loop cannot spin.
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return error_ = Failed(name.c_str());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

base::Error Writer::AddDirectory(std::string_view path, std::uint32_t mode, std::int64_t mtime) {
  return Add(path, true, {}, mode, mtime);
}

base::Error Writer::AddFile(std::string_view path, std::string_view data, std::uint32_t mode,
                            std::int64_t mtime) {
  return Add(path, false, data, mode, mtime);
}

base::Expected<std::string> Writer::Finish() {
  if (error_) return error_;
  if (finished_) return error_ = base::Error("archive writer: already finished");
  finished_ = true;
  // Before close, out_ lacks the tar end blocks and the gzip trailer.
  if (archive_write_close(a_) != ARCHIVE_OK) return error_ = Failed("close");
  // out_ is left moved-from, and finished_ is already set, so no later call writes to it.
  return std::move(out_);
}

}  // namespace kelva::archive
