#pragma once

#include <string>
#include <utility>

#include "platform/files.h"

namespace halvirvpn::updater {

// A temporary file or folder removed by its name (with everything in it) on
// every way out, unless kept. Removing a name that is already gone, as after
// a rename to the final name, does nothing.
class TemporaryPath {
 public:
  explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
  ~TemporaryPath() {
    if (!kept_) (void)platform::removeAll(path_);
  }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;

  const std::string& path() const { return path_; }
  std::string keep() {
    kept_ = true;
    return path_;
  }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace halvirvpn::updater
