// A controller's answers to the settings read: the nine command answers, the
// two link targets and the seven known files, separated by zero bytes in the
// input (a missing piece is a failing command, a missing link or file).
// Also the findings and actions of the record, and its JSON round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/configure/findings.h"
#include "internal/configure/settings.h"
#include "internal/remote/testing/memory_session.h"
#include "internal/tlsconf/settings.h"

namespace {

using kelva::configure::kReadCommands;

// Answers the settings reader from the fuzz input: piece i is the output of kReadCommands[i]. A
// command with no piece, or any command not in that list, fails as a process that exited with
// status 1.
class Runner : public kelva::remote::CommandRunner {
 public:
  explicit Runner(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  kelva::base::Expected<std::string> Output(const std::string& cmd) override { return Answer(cmd); }
  kelva::base::Expected<std::string> OutputTimeout(const std::string& cmd, std::chrono::nanoseconds) override {
    return Answer(cmd);
  }
  kelva::remote::Result RunTimeout(const std::string&, std::chrono::nanoseconds, kelva::base::Error*) override {
    std::abort();  // the reader uses combined output only
  }

 private:
  kelva::base::Expected<std::string> Answer(const std::string& cmd) {
    for (size_t i = 0; i < kReadCommands.size(); ++i) {
      if (cmd == kReadCommands[i] && i < answers_.size()) return answers_[i];
    }
    return kelva::base::Error("Process exited with status 1");
  }
  std::vector<std::string> answers_;
};

// True only when v equals one of words exactly.
bool OneOf(const std::string& v, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return v == w; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Splits at every zero byte. Input with no zero byte gives one piece, and a trailing zero byte
  // adds an empty last piece, so pieces is never empty.
  while (true) {
    size_t zero = text.find('\0');
    pieces.emplace_back(text.substr(0, zero));
    if (zero == std::string_view::npos) break;
    text.remove_prefix(zero + 1);
  }
  const size_t n = kReadCommands.size();
  // Only the first n pieces become command answers; with four pieces, every command from the fifth
  // on fails.
  Runner run(std::vector<std::string>(pieces.begin(), pieces.begin() + std::min(n, pieces.size())));
  kelva::remote::MemorySession fs;
  // An empty piece leaves the link absent rather than pointing it at an empty target.
  if (pieces.size() > n && !pieces[n].empty()) fs.AddSymlink("/etc/lighttpd/mode.conf", pieces[n]);
  if (pieces.size() > n + 1 && !pieces[n + 1].empty()) fs.AddSymlink("/etc/lighttpd/tls.conf", pieces[n + 1]);
  // Known files take the pieces after the two link targets, in kKnownFiles order, until either the
  // files or the pieces run out.
  for (size_t i = 0; i < kelva::tlsconf::kKnownFiles.size() && n + 2 + i < pieces.size(); ++i) {
    fs.AddFile("/etc/lighttpd/" + std::string(kelva::tlsconf::kKnownFiles[i]), pieces[n + 2 + i]);
  }

  kelva::model::ConfigStatus s = kelva::configure::Read(run, fs, std::chrono::system_clock::now());
  if (!OneOf(s.WebMode, {"http", "https", "http+https", "off", "unknown"})) std::abort();
  if (!OneOf(s.TLSProfile, {"standard", "strong", "unknown"})) std::abort();
  if (!OneOf(s.Layout, {"unmodified", "modified", "unknown"})) std::abort();
  // Changed must be non-empty exactly when Layout is modified, and it must be sorted.
  if ((s.Layout == "modified") == s.Changed.empty()) std::abort();
  if (!std::is_sorted(s.Changed.begin(), s.Changed.end())) std::abort();
  // Each SSH field may also be empty, besides enabled or disabled.
  for (const std::string* w : {&s.SSH.State, &s.SSH.RootAccess, &s.SSH.PasswordLogin}) {
    if (!OneOf(*w, {"", "enabled", "disabled"})) std::abort();
  }
  if (s.Hostname.find('\n') != std::string::npos) std::abort();

  kelva::model::Json j = s;
  // The JSON round trip must reproduce the status exactly; the dump then uses replace so that
  // invalid UTF-8 in fuzzed strings is replaced rather than raised as an error.
  if (j.get<kelva::model::ConfigStatus>() != s) std::abort();
  (void)j.dump(-1, ' ', false, kelva::model::Json::error_handler_t::replace);
  // TLS 1.0's flag follows whether anything changed, so both values reach Findings and Actions;
  // the result may hold at most one action.
  kelva::model::TLSReport report{.Host = "x", .Protocols = {{"TLS 1.0", !s.Changed.empty(), ""}}};
  (void)kelva::configure::Findings(s, report);
  if (kelva::configure::Actions(s, report).size() > 1) std::abort();
  return 0;
}
