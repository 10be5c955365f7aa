// kelva-tzgen: makes the carried zone list and zone archive from compiled
// zone data (Debian's tzdata), at build time.
//
//   kelva-tzgen ZONEINFO_DIR LIST_OUT ARCHIVE_OUT
//
// The zone names are the zones and links of ZONEINFO_DIR/tzdata.zi. The list
// has one line per name except "Factory", sorted by byte order:
// "<name> <TZ rule> <name>\n", the rule being the footer of the name's
// compiled file (TZif version 2 or later). The archive is a bzip2-compressed
// ustar holding zoneinfo/ with every directory the names need and one
// compiled file per name plus Factory (links written as copies), owned by
// root:root, mode 0644 (directories 0755), time stamp 0, in path order. Both
// outputs are written to a temporary file and renamed, so a failed run
// leaves nothing half written.
#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "kelva-tzgen: %s\n", text.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool SafeName(const std::string& n) {
  if (n.empty() || n.front() == '/' || n.back() == '/') return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) {
      return false;
    }
  }
  return n.find("//") == std::string::npos && n.find("..") == std::string::npos;
}

// Zone and link names of tzdata.zi: "Z NAME ..." and "L TARGET NAME".
std::set<std::string> Names(const std::string& zi) {
  std::set<std::string> names;
  std::istringstream in(zi);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, a, b;
    f >> kind >> a >> b;
    std::string name = kind == "Z" ? a : kind == "L" ? b : "";
    if (name.empty()) continue;
    if (!SafeName(name)) Fail("unexpected zone name \"" + name + "\" in tzdata.zi");
    names.insert(name);
  }
  return names;
}

// The POSIX TZ rule of a TZif file: the text between the last two line feeds.
std::string Footer(const std::string& name, const std::string& data) {
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0) Fail(name + " is not a compiled zone file");
  if (data[4] < '2') Fail(name + " is TZif version 1, which has no TZ rule");
  if (data.back() != '\n') Fail(name + " does not end with its TZ rule");
  size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) Fail(name + " has no TZ rule");
  std::string rule = data.substr(start + 1, data.size() - start - 2);
  if (rule.find_first_of(" \t\r") != std::string::npos) Fail(name + " has a TZ rule with a blank");
  return rule;
}

void WriteAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) Fail("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) Fail("cannot rename " + tmp + ": " + ec.message());
}

class Writer {
 public:
  Writer() : a_(archive_write_new()) {
    // No padding after the compressed stream: bzip2 would warn about it.
    if (archive_write_set_format_ustar(a_) != ARCHIVE_OK || archive_write_add_filter_bzip2(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open(a_, this, nullptr, &Writer::Append, nullptr) != ARCHIVE_OK) {
      Fail(std::string("archive: ") + archive_error_string(a_));
    }
  }
  ~Writer() { archive_write_free(a_); }

  void Add(const std::string& path, bool dir, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_uname(e, "root");
    archive_entry_set_gname(e, "root");
    archive_entry_set_mtime(e, 0, 0);
    archive_entry_set_size(e, dir ? 0 : la_int64_t(data.size()));
    bool ok = archive_write_header(a_, e) == ARCHIVE_OK &&
              (dir || archive_write_data(a_, data.data(), data.size()) == la_ssize_t(data.size()));
    archive_entry_free(e);
    if (!ok) Fail("archive: " + path + ": " + archive_error_string(a_));
  }

  std::string Finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) Fail(std::string("archive: ") + archive_error_string(a_));
    return std::move(out_);
  }

 private:
  static la_ssize_t Append(archive*, void* self, const void* buf, size_t n) {
    static_cast<Writer*>(self)->out_.append(static_cast<const char*>(buf), n);
    return la_ssize_t(n);
  }
  archive* a_;
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: kelva-tzgen ZONEINFO_DIR LIST_OUT ARCHIVE_OUT");
  const std::string dir = argv[1];
  const std::set<std::string> names = Names(ReadFile(dir + "/tzdata.zi"));
  if (!names.count("Factory")) Fail("tzdata.zi has no Factory zone");

  std::string list;
  std::set<std::string> entries;  // "zoneinfo/<dir>/" and "zoneinfo/<name>", in path order
  std::map<std::string, std::string> files;  // path -> compiled zone file
  for (const std::string& name : names) {
    std::string data = ReadFile(dir + "/" + name);
    std::string rule = Footer(name, data);
    if (name != "Factory") list += name + " " + rule + " " + name + "\n";
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      entries.insert("zoneinfo/" + name.substr(0, slash) + "/");
    }
    files.emplace("zoneinfo/" + name, std::move(data));
  }
  entries.insert("zoneinfo/");
  for (const auto& [path, data] : files) entries.insert(path);

  Writer w;
  size_t dirs = 0;
  for (const std::string& path : entries) {
    if (path.back() == '/') {
      w.Add(path, true, "");
      ++dirs;
      continue;
    }
    w.Add(path, false, files.at(path));
  }
  std::string archive = w.Finish();
  WriteAtomically(argv[2], list);
  WriteAtomically(argv[3], archive);
  std::printf("kelva-tzgen: %zu zones in the list (%zu bytes); archive of %zu files in %zu directories (%zu bytes)\n",
              names.size() - 1, list.size(), files.size(), dirs - 1, archive.size());
  return 0;
}
