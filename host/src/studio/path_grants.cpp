/*
 * Hands out session ids for paths and looks them up again. grant stores each path under one id,
 * indexed both by the path as given and by its resolved real path. find and find_path read those
 * maps under the same mutex as grant.
 */
#include "path_grants.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace korvex {
namespace {

constexpr const char* kIdStart = "zid:";

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

PathGrants::PathGrants() {
  std::random_device random;
  char text[32];
  // Two random 32-bit values as sixteen hex digits, between the id start and a dash; ids then
  // append a counter. The result fits text with room to spare.
  std::snprintf(text, sizeof text, "%s%08x%08x-", kIdStart, random(), random());
  prefix_ = text;
}

bool PathGrants::looks_like_id(const std::string& text) { return text.rfind(kIdStart, 0) == 0; }

std::string PathGrants::grant(const std::string& path, Kind kind, bool made) {
  // Resolved before taking the lock; a path that cannot be resolved, such as one that does not
  // exist yet, is indexed only by the path as given.
  const std::optional<std::string> real = real_path(path);
  std::lock_guard<std::mutex> lock(mutex_);
  // Repeated grants match on the exact path string; the kind of the first grant stays, while made
  // can only turn on.
  if (const auto it = id_by_path_.find(path); it != id_by_path_.end()) {
    Grant& g = by_id_[it->second];
    g.made = g.made || made;
    if (real) id_by_real_path_[*real] = it->second;
    return it->second;
  }
  std::string id = prefix_ + std::to_string(next_++);
  by_id_[id] = Grant{path, kind, made};
  id_by_path_[path] = id;
  if (real) id_by_real_path_[*real] = id;
  return id;
}

std::optional<PathGrants::Grant> PathGrants::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<PathGrants::Grant> PathGrants::find_path(const std::string& real) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = id_by_real_path_.find(real);
  if (it == id_by_real_path_.end()) return std::nullopt;
  // at() cannot miss, since every id in the real-path index was put into by_id_ under the same
  // lock.
  return by_id_.at(it->second);
}

}  // namespace korvex
