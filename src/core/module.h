#pragma once

#include <string>

#include "core/error.h"

namespace kovra {

/// A module of the programs: a shared object that only the commands needing
/// it load, so that every other command starts without its libraries. It is
/// looked for beside the running program, then in ../lib/kovravpn, and is
/// unloaded when the value goes.
class Module {
 public:
  /// Fails with "could not find <file_name> — reinstall the CLI" when
  /// neither place has it, or with "loading <file_name>: " and the dynamic
  /// loader's message.
  static Result<Module> Load(const std::string& file_name);
  /// The address of the exported `symbol`; fails like Load.
  Result<void*> Symbol(const char* symbol) const;

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

 private:
  Module(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  void* handle_ = nullptr;
};

}  // namespace kovra
