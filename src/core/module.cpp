/*
 * Loads a shared object on demand, first from beside the running executable and then from
 * ../lib/kovravpn relative to it. It hands out symbol addresses and closes the handle when the
 * owning Module is destroyed or is overwritten by a move.
 */
#include "core/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <utility>

namespace kovra {
namespace {

std::string ProgramDir() {
  std::string self(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  // Falls back to the working directory when the executable link cannot be read.
  if (n <= 0) return ".";
  self.resize(static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

Error LoaderError(const std::string& file_name) {
  const char* message = dlerror();
  return Error("loading " + file_name + ": " + (message ? message : "unknown error"));
}

}  // namespace

Result<Module> Module::Load(const std::string& file_name) {
  std::string dir = ProgramDir();
  for (const std::string& path : {dir + "/" + file_name, dir + "/../lib/kovravpn/" + file_name}) {
    // A file that exists but fails to load ends the search with the loader's error; the next place
    // is not tried.
    if (access(path.c_str(), F_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Fail(LoaderError(file_name));
    return Module(file_name, handle);
  }
  return Fail("could not find " + file_name + " — reinstall the CLI");
}

Result<void*> Module::Symbol(const char* symbol) const {
  // Clears any earlier loader error, so that a failure here reports this call's own message.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (!address) return Fail(LoaderError(name_));
  return address;
}

Module::Module(Module&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

}  // namespace kovra
