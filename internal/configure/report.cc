/*
 * Builds the plain-text diagnostics report stored with a backup. It starts with a header naming
 * the controller and the generation time, followed by sections for findings, the PC's TLS scan,
 * controller settings, control runtime, databases and certificate. Every line goes through Lines,
 * which cleans it and pads labels so that values line up in one column. Helpers turn model values
 * into short phrases, showing -1 or unread values as Unknown and empty values as kEmDash. wrap
 * sets the advice paragraphs and duration formats process uptime.
 */
#include "internal/configure/report.h"

#include <cstdio>
#include <ctime>

#include "internal/base/format.h"
#include "internal/configure/findings.h"
#include "internal/configure/health_findings.h"
#include "internal/remote/format.h"

namespace kelva::configure {
namespace {

constexpr char kEmDash[] = "\xE2\x80\x94";
constexpr char kDot[] = " \xC2\xB7 ";  // " · "

// Characters of UTF-8 text (the bytes that do not continue a sequence).
size_t Chars(std::string_view s) {
  // Counts UTF-8 characters by skipping continuation bytes of the form 10xxxxxx. A two-byte
  // character counts once, so padding stays aligned for non-ASCII text.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text padded with blanks to `width` characters.
std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  // Text already at or past `width` gets no padding and is never cut.
  for (size_t n = Chars(s); n < width; ++n) out += ' ';
  return out;
}

// -1 marks a count that was not read.
std::string Count(int64_t n) { return n == -1 ? "Unknown" : std::to_string(n); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Changes ASCII letters only; all other bytes pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

class Lines {
 public:
  // Adds one line: made valid UTF-8, control characters blanked, trailing
  // blanks removed.
  void Add(std::string_view line) {
    std::string clean = base::BlankControls(base::ValidUTF8(line));
    // Trailing blanks are stripped after cleaning, so a control character at the end of a line,
    // once blanked, disappears too.
    size_t end = clean.find_last_not_of(' ');
    clean.resize(end == std::string::npos ? 0 : end + 1);
    text_ += clean;
    text_ += '\n';
  }
  // "  %-22s %s"; an empty value is an em dash.
  void Value(std::string_view label, std::string_view value) {
    // For example, Value("Model", "") gives two spaces, "Model" padded to 22 characters, one
    // space, then kEmDash.
    Add("  " + Pad(label, 22) + " " + (value.empty() ? std::string(kEmDash) : std::string(value)));
  }
  // Appends an empty line directly, without going through Add.
  void Blank() { text_ += '\n'; }
  // Moves the text out, leaving this object's string in a valid but unspecified state.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r converts to the PC's time zone, and %Z then appends that zone's abbreviation.
  localtime_r(&s, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M %Z", &tm);
  return out;
}

// An empty group prints nothing, not even its heading.
void FindingGroup(Lines& out, const char* group, const std::vector<model::Finding>& list) {
  if (list.empty()) return;
  out.Add(std::string("  ") + group);
  for (const model::Finding& f : list) {
    // Prints the upper-cased severity in brackets, padded to 8 characters, then the title. The
    // advice follows, wrapped at 77 characters and indented 11 spaces.
    out.Add("  " + Pad("[" + Upper(f.Severity) + "]", 8) + " " + f.Title);
    for (const std::string& line : wrap(base::ValidUTF8(f.Advice), 77)) out.Add("           " + line);
  }
}

void FindingsPart(Lines& out, std::chrono::system_clock::time_point now, const model::ConfigStatus& settings,
              const model::TLSReport& tls, const model::HealthStatus& health) {
  out.Add("FINDINGS");
  std::vector<model::Finding> control = HealthFindings(now, health);
  std::vector<model::Finding> security = configure::Findings(settings, tls);
  // "None." appears only when both lists are empty; otherwise each non-empty group prints under
  // its own heading.
  if (control.empty() && security.empty()) out.Add("  None.");
  FindingGroup(out, "Control system", control);
  FindingGroup(out, "Security", security);
  out.Blank();
}

void SeenFromPC(Lines& out, const model::TLSReport& tls) {
  out.Add("SEEN FROM THIS PC (port 443)");
  // A scan error replaces the whole protocol table.
  if (!tls.Error.empty()) {
    out.Add("  " + tls.Error);
  } else {
    // Protocols and weak entries share one table, and a suite is shown only for accepted entries.
    for (const auto* list : {&tls.Protocols, &tls.Weak}) {
      for (const model::ProtocolResult& p : *list) {
        out.Add("  " + Pad(p.Name, 22) + " " + Pad(p.Accepted ? "accepted" : "refused", 9) + " " +
                (p.Accepted ? p.Suite : ""));
      }
    }
    out.Add("  Not tested from a PC: DHE cipher suites, SSLv3.");
  }
  out.Blank();
}

void Settings(Lines& out, const model::ConfigStatus& s) {
  out.Add("CONTROLLER SETTINGS");
  // A failed settings read replaces every value with the error and an optional detail line.
  if (!s.Error.empty()) {
    out.Add("  Could not read the settings over SSH: " + s.Error);
    if (!s.Detail.empty()) out.Add("  " + s.Detail);
    out.Blank();
    return;
  }
  out.Value("Model", s.Model);
  out.Value("Firmware", s.Firmware);
  out.Value("OpenSSL", s.OpenSSL);
  out.Value("lighttpd", s.Lighttpd);
  // Empty, and so kEmDash, when the OpenSSL version is unknown; otherwise yes or no.
  out.Value("TLS 1.3 support", s.OpenSSL.empty() ? "" : s.TLS13Capable ? "yes" : "no, needs newer firmware");
  out.Value("Web access", s.WebMode);
  out.Value("TLS profile", s.TLSProfile);
  // Changed file names appear in parentheses only when both the layout and the list are present.
  out.Value("Web server files", s.Changed.empty() || s.Layout.empty() ? s.Layout
                                                                       : s.Layout + " (" + Join(s.Changed, ", ") + ")");
  out.Value("SSH service", s.SSH.State);
  out.Value("SSH root login", s.SSH.RootAccess);
  out.Value("SSH password login", s.SSH.PasswordLogin);
  out.Value("Root password", s.SSH.EmptyPassword ? "empty" : "set");
  out.Blank();
}

std::string ControlProgram(const model::ProcessState& p) {
  if (p.State == "running") {
    std::string v = "running, PID " + std::to_string(p.PID);
    // Uptime is shown only when it is positive.
    if (p.UpSecs > 0) v += ", up " + duration(p.UpSecs);
    if (p.Deleted) v += ", binary replaced since it started";
    return v;
  }
  if (p.State == "stopped") return "not running";
  // Any state other than running or stopped is shown as Unknown.
  return "Unknown";
}

std::string ProgramFile(const model::ProgramFile& f) {
  if (f.Path.empty()) return "not installed";
  std::vector<std::string> parts{f.Path, remote::FormatBytes(f.Size)};
  if (!f.Modified.empty()) parts.push_back(f.Modified);
  parts.push_back(f.Version.empty() ? "no version marker" : "PLC_VER " + f.Version);
  return Join(parts, kDot);
}

std::string Launcher(const model::Autostart& a) {
  if (a.State == "missing") return "no launcher found";
  if (a.State == "present") return a.Path + (a.Sudo == "missing" ? " (but sudo is not installed)" : "");
  return "Unknown";
}

std::string Bus(const model::ProcessState& p) {
  if (!p.BusOwner.empty()) {
    // A separate bus owner takes precedence over the process state.
    return "held by the WAGO PLC runtime (" + p.BusOwner + ", PID " + std::to_string(p.BusPID) + ")";
  }
  if (p.State == "running") return "held by KELVA";
  if (p.State == "stopped") return "no other owner seen";
  return "Unknown";
}

std::string ControlPoints(const model::RuntimeCounts& c) {
  if (c.Configured == -1) return "Unknown";
  std::string v = std::to_string(c.Configured) + " configured";
  if (c.Usable != -1) v += ", " + std::to_string(c.Usable) + " usable by the runtime";
  return v;
}

std::string Zones(const model::ClockState& c) {
  // A zone count of zero is treated as not read.
  if (c.ZoneCount == 0) return "Unknown";
  if (c.ZonesMissing > 0) {
    return std::to_string(c.ZoneCount) + ", missing " + std::to_string(c.ZonesMissing) + " including " +
           Join(c.ZoneExamples, ", ");
  }
  return std::to_string(c.ZoneCount) + ", the full list";
}

// The database section counts as not read when the health read failed or the sqlite3 status is
// empty.
bool NotRead(const model::HealthStatus& h) { return !h.Error.empty() || h.SQLite.empty(); }

void Runtime(Lines& out, const model::HealthStatus& h) {
  out.Add("CONTROL RUNTIME");
  if (!h.Error.empty()) {
    out.Add("  Could not read the runtime over SSH: " + h.Error);
  } else if (h.SQLite.empty()) {
    out.Add("  Not read.");
  } else {
    out.Value("Control program", ControlProgram(h.Process));
    out.Value("Program file", ProgramFile(h.Program));
    out.Value("Starts at boot", Launcher(h.Autostart));
    out.Value("Terminal bus", Bus(h.Process));
    out.Value("Digital outputs", Count(h.Counts.Digital));
    out.Value("Analog outputs", Count(h.Counts.AnalogOut));
    out.Value("Analog inputs", Count(h.Counts.AnalogIn));
    out.Value("Control points", ControlPoints(h.Counts));
    out.Value("Logged events", Count(h.Counts.Logged));
    out.Value("Last control event", h.Counts.LastEvent);
    out.Value("Controller clock", h.Clock.Known ? h.Clock.ControllerUTC + " UTC, " +
                                                      offsetWords(h.Clock.SkewSecs) + " this PC"
                                                : "Unknown");
    out.Value("Timezone", h.Clock.TZ);
    out.Value("Timezones offered", Zones(h.Clock));
  }
  out.Blank();
}

std::string Database(const model::DatabaseInfo& d) {
  // A size of -1 means the database file was not found.
  if (d.Size == -1) return "not found";
  std::vector<std::string> parts{remote::FormatBytes(d.Size)};
  if (!d.Modified.empty()) parts.push_back(d.Modified);
  parts.push_back(d.Check == "ok"       ? "integrity ok"
                  : d.Check == "failed" ? "integrity FAILED"
                                        : "integrity unknown");
  // Leftover journal files are listed only when some were found.
  if (!d.Journal.empty()) parts.push_back("leftover " + Join(d.Journal, " and "));
  return Join(parts, kDot);
}

void Databases(Lines& out, const model::HealthStatus& h) {
  out.Add("DATABASES");
  if (NotRead(h)) {
    out.Add("  Not read.");
  } else {
    for (const model::DatabaseInfo& d : h.Databases) out.Value(d.Name, Database(d));
    out.Value("Free space", h.FreeBytes == -1 ? "Unknown" : remote::FormatBytes(h.FreeBytes) + " free");
    out.Value("sqlite3", h.SQLite == "ok"        ? (h.SQLiteReadonly ? "read with -readonly"
                                                                     : "read (this CLI has no -readonly option)")
                         : h.SQLite == "missing" ? "not installed on this controller"
                                                 : "Unknown");
  }
  out.Blank();
}

void Certificate(Lines& out, const model::ConfigStatus& settings, const model::TLSReport& tls) {
  // Prefers the certificate read on the controller and falls back to the one the scan saw; the
  // heading says which one is shown.
  const bool onController = settings.Certificate.has_value();
  out.Add(std::string("CERTIFICATE (") + (onController ? "read on the controller" : "as presented on port 443") +
          ")");
  const std::optional<model::CertSummary>& c = onController ? settings.Certificate : tls.Certificate;
  if (!c) {
    out.Add("  Not available.");
    return;
  }
  out.Value("Subject", c->Subject);
  out.Value("Issuer", c->Issuer);
  out.Value("Names", Join(c->Names, ", "));
  out.Value("Key", c->KeyType + " " + std::to_string(c->KeyBits));
  out.Value("Signature", c->Signature);
  out.Value("Valid", c->NotBefore + " to " + c->NotAfter + " (" + std::to_string(c->DaysLeft) + " days left)");
  out.Value("Self-signed", c->SelfSigned ? "yes" : "no");
  out.Value("WAGO factory", c->Factory ? "yes" : "no");
  out.Value("SHA-256", c->SHA256);
}

}  // namespace

// Greedy word wrap by character count. A word joins the line while line, space and word fit in
// `width`, and a longer word stands alone unbroken. For example, wrap("aa bb cc", 5) gives "aa bb"
// and "cc". Blank text gives no lines.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& word : base::Fields(text)) {
    if (line.empty()) {
      line = word;
    } else if (Chars(line) + 1 + Chars(word) <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string duration(int64_t secs) {
  // The unit is chosen by threshold and the value truncated: days above 172799 s, hours above 7199
  // s, seconds under 120 s, minutes otherwise. For example, 7199 gives "119 minutes" and 172800
  // gives "2 days", so the output never reads "1 days" or "1 hours".
  if (secs > 172799) return std::to_string(secs / 86400) + " days";
  if (secs > 7199) return std::to_string(secs / 3600) + " hours";
  if (secs < 120) return std::to_string(secs) + " seconds";
  return std::to_string(secs / 60) + " minutes";
}

std::string Report(const std::string& version, std::chrono::system_clock::time_point now,
                   const model::ConfigStatus& settings, const model::TLSReport& tls,
                   const model::HealthStatus& health) {
  Lines out;
  // The settings' host is used when present; otherwise the scan's host.
  const std::string& host = settings.Host.empty() ? tls.Host : settings.Host;
  out.Add("KELVA controller diagnostics report");
  out.Add("Controller " + host + (settings.Hostname.empty() ? "" : " (" + settings.Hostname + ")"));
  // The header always states that nothing on the controller was changed.
  out.Add("Generated " + LocalTime(now) + " by KELVA Updater " + version +
          ". Nothing on the controller was changed.");
  out.Blank();
  // Sections are written in a fixed order, and the findings come first.
  FindingsPart(out, now, settings, tls, health);
  SeenFromPC(out, tls);
  Settings(out, settings);
  Runtime(out, health);
  Databases(out, health);
  Certificate(out, settings, tls);
  return out.Take();
}

}  // namespace kelva::configure
