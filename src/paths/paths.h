#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

/// Every file location of both programs, computed afresh from the
/// environment and the file system on each call.
namespace kovra::paths {

std::string ConfigDir();
std::string DataDir();
std::string RuntimeDir();
std::string ProfilesDir();
std::string CredentialsPath();
std::string StoreKeyPath();
std::string DaemonSocketPath();
std::string DaemonPIDPath();

/// Creates the configuration, data, runtime and profiles directories (mode
/// 0700 for each one created), stopping at the first failure.
Status EnsureDirs();

/// Lexical join: empty elements skipped, the result cleaned.
std::string Join(const std::vector<std::string_view>& elements);
/// Lexical clean: repeated separators, "." and "x/.." removed, no trailing /.
std::string Clean(std::string_view path);

bool dirExists(const std::string& path);

/// The environment variable's value, empty when unset.
std::string Env(const char* name);

}  // namespace kovra::paths
