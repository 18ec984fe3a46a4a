/*
 * Computes every file location from environment variables, falling back to XDG bases and HOME, and
 * creates the directories on request. Each accessor reads the environment and checks the file
 * system again, so results follow changes between calls. Config and data directories prefer
 * kProduct and take kLegacyProduct only when that directory already exists. Results pass through
 * Join and come out cleaned.
 */
#include "paths/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kovra::paths {
namespace {

constexpr const char* kProduct = "kovravpn";
constexpr const char* kLegacyProduct = "vandrel";

// The product directory under base: the primary one if it exists, else the
// legacy one if that exists, else the primary one (to be created).
std::string ProductDir(const std::string& base) {
  std::string primary = Join({base, kProduct});
  // A file with either name is not a directory and is passed over.
  if (dirExists(primary)) return primary;
  std::string legacy = Join({base, kLegacyProduct});
  if (dirExists(legacy)) return legacy;
  return primary;
}

Status MakeDirAll(const std::string& path) {
  if (dirExists(path)) return {};
  // Visits each '/' boundary and the full length to mkdir every prefix in turn; starting at 1
  // skips the empty prefix and the bare root. For "/a/b" it tries "/a", then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    // 0700 applies only to directories created here; existing ones keep their mode.
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    // EEXIST on something that is not a directory, such as a file in the way, fails with that
    // prefix named in the error.
    if (err == EEXIST && dirExists(prefix)) continue;
    return Fail(SysError("mkdir", prefix, err));
  }
  return {};
}

}  // namespace

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` makes the loop also see the last segment; a trailing '/' yields an empty part that is
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the previous part; at the root it is dropped ("/../a" gives "/a"), and in a
      // relative path it is kept ("../a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // When every part is cancelled, as in "a/..", the result is ".".
  return out.empty() ? "." : out;
}

std::string Join(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // All elements empty gives "" rather than "."; repeated or trailing slashes inside an element
  // are removed by Clean.
  return joined.empty() ? "" : Clean(joined);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ConfigDir() {
  // Overrides are returned verbatim, uncleaned, and an empty value counts as unset.
  if (auto v = Env("KOVRA_CONFIG_HOME"); !v.empty()) return v;
  if (auto v = Env("KOVRAVPN_CONFIG_HOME"); !v.empty()) return v;
  std::string base = Env("XDG_CONFIG_HOME");
  // Without HOME this joins to the relative ".config".
  if (base.empty()) base = Join({Env("HOME"), ".config"});
  return ProductDir(base);
}

std::string DataDir() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) base = Join({Env("HOME"), ".local", "share"});
  return ProductDir(base);
}

std::string RuntimeDir() {
  // The runtime directory always uses kProduct; without XDG_RUNTIME_DIR it follows DataDir, legacy
  // name included.
  if (auto v = Env("XDG_RUNTIME_DIR"); !v.empty()) return Join({v, kProduct});
  return Join({DataDir(), "run"});
}

std::string ProfilesDir() { return Join({DataDir(), "profiles"}); }
std::string CredentialsPath() { return Join({ConfigDir(), "credentials.enc"}); }
std::string StoreKeyPath() { return Join({ConfigDir(), ".storekey"}); }
std::string DaemonSocketPath() { return Join({RuntimeDir(), "kovrad.sock"}); }
std::string DaemonPIDPath() { return Join({RuntimeDir(), "kovrad.pid"}); }

Status EnsureDirs() {
  // ConfigDir comes first, so its failure leaves the other three uncreated.
  const std::string dirs[] = {ConfigDir(), DataDir(), RuntimeDir(), ProfilesDir()};
  for (const auto& dir : dirs) {
    if (auto status = MakeDirAll(dir); !status) return status;
  }
  return {};
}

}  // namespace kovra::paths
