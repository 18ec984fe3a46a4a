#pragma once

#include <string>

#include "support/process.h"

namespace kovra::testing {

/// The environment of a client or daemon run under `root`: HOME and the
/// runtime directory inside it, nothing else moving the directories.
inline EnvOverrides ClientEnv(const std::string& root) {
  return {{"HOME", root + "/home"},
          {"XDG_RUNTIME_DIR", root + "/run"},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"KOVRA_CONFIG_HOME", std::nullopt},
          {"KOVRAVPN_CONFIG_HOME", std::nullopt}};
}

}  // namespace kovra::testing
