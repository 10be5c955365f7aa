#include "app/core/bound.h"

#include <exception>
#include <functional>
#include <map>

#include "internal/base/format.h"

namespace kelva::app {
namespace {

using Args = std::vector<std::string>;

struct Operation {
  size_t arity;  // every argument of the operations built so far is a string
  std::function<model::Json(App&, const Args&)> run;
};

const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> ops = {
      {"GetPackageVersion", {0, [](App& a, const Args&) { return model::Json(a.GetPackageVersion()); }}},
      {"ListSubnets", {0, [](App& a, const Args&) { return model::Json(a.ListSubnets()); }}},
      {"PackageError", {0, [](App& a, const Args&) { return model::Json(a.PackageError()); }}},
      {"Probe", {1, [](App& a, const Args& v) { return model::Json(a.Probe(v[0])); }}},
      {"SignIn", {2, [](App& a, const Args& v) { return model::Json(a.SignIn(v[0], v[1])); }}},
      {"StartDiscovery",
       {0,
        [](App& a, const Args&) {
          a.StartDiscovery();
          return model::Json(nullptr);
        }}},
      {"StartUpdate", {1, [](App& a, const Args& v) { return model::Json(a.StartUpdate(v[0])); }}},
      {"TrustHostKey", {1, [](App& a, const Args& v) { return model::Json(a.TrustHostKey(v[0])); }}},
  };
  return ops;
}

}  // namespace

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
  if (!args.is_array() || args.size() != op.arity) {
    return base::Error(std::string(name) + " takes " + std::to_string(op.arity) + " argument" +
                       (op.arity == 1 ? "" : "s"));
  }
  Args values;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) {
      return base::Error("argument " + std::to_string(i + 1) + " of " + std::string(name) +
                         " must be a string");
    }
    values.push_back(args[i].get<std::string>());
  }
  try {
    return op.run(app, values);
  } catch (const std::exception& e) {
    return base::Error(std::string(name) + " failed: " + e.what());
  }
}

}  // namespace kelva::app
