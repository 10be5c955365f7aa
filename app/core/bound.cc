/*
 * Exposes a fixed set of App operations by name so a JSON front end can call them. A table maps
 * each name to its argument kinds and to a function that unpacks the JSON arguments and calls the
 * matching App method. CallBound looks up the name, checks that the arguments are an array of the
 * right length whose elements fit their kinds, and turns null records into empty objects. It then
 * runs the operation and makes the result valid UTF-8. An error the operation reports itself
 * becomes the failure text unchanged, while any other exception gets the operation name as a
 * prefix.
 */
#include "app/core/bound.h"

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>

#include "internal/base/format.h"
#include "internal/model/health.h"
#include "internal/model/text.h"

namespace kelva::app {
namespace {

// What one argument must be. A record arrives as a JSON object (null reads as
// an empty record: the front end may not hold one yet) and is converted by its
// from_json inside the operation.
enum class Kind { kString, kBool, kRecord };

// The length of params is the operation's arity. run only receives arguments that CallBound has
// already checked against params.
struct Operation {
  std::vector<Kind> params;
  std::function<model::Json(App&, const model::Json& args)> run;
};

// This relies on CallBound having checked the kind. If the get still throws, CallBound catches it
// as a std::exception and prefixes the operation name.
std::string Str(const model::Json& args, size_t i) { return args[i].get<std::string>(); }

// A null record has already been replaced by an empty object, so the record's from_json sees an
// empty object rather than null.
template <class Record>
Record Rec(const model::Json& args, size_t i) {
  return args[i].get<Record>();
}

model::Json Null() { return model::Json(nullptr); }

// Thrown by an operation whose own result is an error: the call fails with
// exactly that text.
struct OperationFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A set error is thrown as OperationFailed so that CallBound reports its message with no prefix.
// Without an error the result is returned, and it defaults to null.
model::Json OrFail(const base::Error& err, model::Json result = nullptr) {
  if (err) throw OperationFailed(err.message());
  return result;
}

// Empty lists travel as null.
template <class T>
model::Json List(const std::vector<T>& v) {
  // For example, an empty vector gives null, and a vector of two items gives a two-element array.
  return v.empty() ? Null() : model::Json(v);
}

// The table is built once, on the first call. std::less<> lets find take a string_view without
// building a std::string.
const std::map<std::string, Operation, std::less<>>& operations() {
  using K = Kind;
  using J = model::Json;
  using Settings = model::ConfigStatus;
  using Report = model::TLSReport;
  static const std::map<std::string, Operation, std::less<>> ops = {
      {"CheckForRelease",
       {{},
        [](App& a, const J&) {
          a.CheckForRelease();
          return Null();
        }}},
      {"GetHealthStatus", {{K::kString}, [](App& a, const J& v) { return J(a.GetHealthStatus(Str(v, 0))); }}},
      {"Actions",
       {{K::kRecord, K::kRecord},
        [](App& a, const J& v) { return List(a.Actions(Rec<Settings>(v, 0), Rec<Report>(v, 1))); }}},
      {"CheckTLS", {{K::kString}, [](App& a, const J& v) { return J(a.CheckTLS(Str(v, 0))); }}},
      {"CopyConfigReport",
       {{K::kRecord, K::kRecord, K::kRecord},
        [](App& a, const J& v) {
          return OrFail(a.CopyConfigReport(Rec<Settings>(v, 0), Rec<Report>(v, 1), Rec<model::HealthStatus>(v, 2)));
        }}},
      {"Findings",
       {{K::kRecord, K::kRecord},
        [](App& a, const J& v) { return List(a.Findings(Rec<Settings>(v, 0), Rec<Report>(v, 1))); }}},
      {"GetConfigStatus", {{K::kString}, [](App& a, const J& v) { return J(a.GetConfigStatus(Str(v, 0))); }}},
      {"GetPackageVersion", {{}, [](App& a, const J&) { return J(a.GetPackageVersion()); }}},
      {"GetReleaseStatus", {{}, [](App& a, const J&) { return J(a.GetReleaseStatus()); }}},
      {"GetRuntimePackage", {{}, [](App& a, const J&) { return J(a.GetRuntimePackage()); }}},
      {"HealthActions",
       {{K::kRecord}, [](App& a, const J& v) { return J(a.HealthActions(v[0].get<model::HealthStatus>())); }}},
      {"HealthFindings",
       {{K::kRecord},
        [](App& a, const J& v) {
          // No findings travel as null, as the front end expects.
          auto found = a.HealthFindings(v[0].get<model::HealthStatus>());
          return found.empty() ? Null() : J(found);
        }}},
      {"ListSubnets", {{}, [](App& a, const J&) { return J(a.ListSubnets()); }}},
      {"OpenDownloadsPage",
       {{},
        [](App& a, const J&) {
          a.OpenDownloadsPage();
          return Null();
        }}},
      {"PackageError", {{}, [](App& a, const J&) { return J(a.PackageError()); }}},
      {"Probe", {{K::kString}, [](App& a, const J& v) { return J(a.Probe(Str(v, 0))); }}},
      {"RevealDownload",
       {{},
        [](App& a, const J&) {
          a.RevealDownload();
          return Null();
        }}},
      {"SignIn",
       {{K::kString, K::kString}, [](App& a, const J& v) { return J(a.SignIn(Str(v, 0), Str(v, 1))); }}},
      {"StartDiscovery",
       {{},
        [](App& a, const J&) {
          a.StartDiscovery();
          return Null();
        }}},
      {"SaveConfigReport",
       {{K::kRecord, K::kRecord, K::kRecord},
        [](App& a, const J& v) {
          auto path = a.SaveConfigReport(Rec<Settings>(v, 0), Rec<Report>(v, 1), Rec<model::HealthStatus>(v, 2));
          // The conditional is evaluated before OrFail runs. It must yield null rather than
          // dereference path when path holds an error; OrFail then throws with that error's text.
          return OrFail(path.error(), path ? J(*path) : J());
        }}},
      {"StartProfileChange",
       {{K::kString, K::kString, K::kBool},
        [](App& a, const J& v) { return J(a.StartProfileChange(Str(v, 0), Str(v, 1), v[2].get<bool>())); }}},
      {"StartClockSync", {{K::kString}, [](App& a, const J& v) { return J(a.StartClockSync(Str(v, 0))); }}},
      {"StartTimezoneListInstall",
       {{K::kString}, [](App& a, const J& v) { return J(a.StartTimezoneListInstall(Str(v, 0))); }}},
      {"StartRuntimeInstall",
       {{K::kString, K::kBool},
        [](App& a, const J& v) { return J(a.StartRuntimeInstall(Str(v, 0), v[1].get<bool>())); }}},
      {"StartSelfUpdate", {{}, [](App& a, const J&) { return J(a.StartSelfUpdate()); }}},
      {"StartUpdate", {{K::kString}, [](App& a, const J& v) { return J(a.StartUpdate(Str(v, 0))); }}},
      {"TrustHostKey", {{K::kString}, [](App& a, const J& v) { return J(a.TrustHostKey(Str(v, 0))); }}},
  };
  return ops;
}

// Supplies the wording of the argument error message. The empty string is returned only for a
// value outside the enum.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString: return "a string";
    case Kind::kBool: return "true or false";
    case Kind::kRecord: return "an object";
  }
  return "";
}

// A record accepts null as well as an object, matching the null-to-empty-object rule applied in
// CallBound.
bool Fits(Kind k, const model::Json& v) {
  switch (k) {
    case Kind::kString: return v.is_string();
    case Kind::kBool: return v.is_boolean();
    case Kind::kRecord: return v.is_object() || v.is_null();
  }
  return false;
}

}  // namespace

// The names come out in sorted order, because std::map orders its keys.
std::vector<std::string> BoundNames() {
  std::vector<std::string> names;
  for (const auto& [name, op] : operations()) names.push_back(name);
  return names;
}

base::Expected<model::Json> CallBound(App& app, std::string_view name, const model::Json& args) {
  auto it = operations().find(name);
  if (it == operations().end()) {
    return base::Error("unknown operation " + base::Quote(name));
  }
  const Operation& op = it->second;
  const size_t arity = op.params.size();
  // For example, SignIn called with ["a"] fails with "SignIn takes 2 arguments". An arity of 1
  // gives the singular "argument".
  if (!args.is_array() || args.size() != arity) {
    return base::Error(std::string(name) + " takes " + std::to_string(arity) + " argument" +
                       (arity == 1 ? "" : "s"));
  }
  // A copy is made so that null records can be replaced without touching the caller's arguments.
  // The kind checks below still read the original args.
  model::Json values = args;
  for (size_t i = 0; i < arity; ++i) {
    // The index is reported 1-based: a bad third argument to StartProfileChange reads "argument 3
    // of StartProfileChange must be true or false".
    if (!Fits(op.params[i], args[i])) {
      return base::Error("argument " + std::to_string(i + 1) + " of " + std::string(name) +
                         " must be " + KindName(op.params[i]));
    }
    if (op.params[i] == Kind::kRecord && args[i].is_null()) values[i] = model::Json::object();
  }
  try {
    // Results carry controller text; whatever its bytes, the answer is
    // valid UTF-8 from here on.
    return model::ValidText(op.run(app, values));
  } catch (const OperationFailed& e) {
    // An operation's own error is passed on as its exact text, only made valid UTF-8.
    return base::Error(base::ValidUTF8(e.what()));
  } catch (const std::exception& e) {
    // Any other exception, such as a failed JSON conversion, is reported with the operation name
    // in front.
    return base::Error(base::ValidUTF8(std::string(name) + " failed: " + e.what()));
  }
}

}  // namespace kelva::app
