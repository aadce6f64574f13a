/*
 * Loads shared libraries from the lib directory of the program's own install tree and runs C entry
 * points in them. run_engine opens the library, looks up the entry, runs the library's init
 * function if it has one, and then calls the entry.
 */
#include "qv7/container/ops_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace qv7 {

std::string install_lib_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the length it returns is used. "/opt/q/bin/tool" leads
  // to "/opt/q/lib".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw ImportFailure("cannot locate the running program (/proc/self/exe)");
  std::filesystem::path exe(std::string(buf, size_t(n)));
  return (exe.parent_path().parent_path() / "lib").lexically_normal().string();
}

OptionalLibrary::OptionalLibrary(const std::string& name) {
  // Without "/" and "." a name cannot lead out of the lib directory.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) throw ImportFailure("bad library name '" + name + "'");
  }
  path_ = install_lib_dir() + "/lib" + name + ".so";
  dlerror();
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw ImportFailure(why ? why : ("cannot load " + path_));
  }
}

// Returns null for a missing symbol, where symbol() throws.
void* OptionalLibrary::find(const std::string& symbol) const {
  dlerror();
  return dlsym(handle_, symbol.c_str());
}

void* OptionalLibrary::symbol(const std::string& symbol) const {
  dlerror();
  void* p = dlsym(handle_, symbol.c_str());
  if (!p) {
    const char* why = dlerror();
    throw ImportFailure(why ? why : (path_ + ": undefined symbol: " + symbol));
  }
  return p;
}

int run_engine(const std::string& name, const std::string& entry, const std::vector<std::string>& words) {
  OptionalLibrary lib(name);
  using EntryFn = int (*)(int, const char* const*);
  using InitFn = int (*)(char*, size_t);
  // Looked up first, so a missing entry throws before init has run.
  auto fn = reinterpret_cast<EntryFn>(lib.symbol("qv7_engine_" + entry));
  if (auto init = reinterpret_cast<InitFn>(lib.find("qv7_engine_init"))) {
    char err[512] = {0};
    if (init(err, sizeof err) != 0) {
      err[sizeof err - 1] = 0;
      throw Error("the " + name + " library failed to initialise: " + std::string(err));
    }
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  // The closing null is not counted in the first argument.
  argv.push_back(nullptr);
  return fn(int(words.size()), argv.data());
}

}  // namespace qv7
