#pragma once

#include <string>

#include "support/temp_env.h"

namespace kovra::testing {

/// A fresh HOME in a temporary directory, with every variable that could
/// move the configuration, data or runtime directories elsewhere unset.
class TempHome {
 public:
  TempHome() {
    for (const char* var : {"KOVRA_CONFIG_HOME", "KOVRAVPN_CONFIG_HOME", "XDG_CONFIG_HOME",
                            "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      env_.Set(var, std::nullopt);
    }
    env_.Set("HOME", dir_.path());
  }
  const std::string& path() const { return dir_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kovra::testing
