// A small file system for tests that need a nearly full drive.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kx::testing {

// A tmpfs of a given size mounted on a fresh folder (root only); unmounted
// at the end. mounted() is false where mounting is not allowed.
class TinyDisk {
 public:
  TinyDisk(const std::filesystem::path& at, const std::string& options) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ =
        std::system(("mount -t tmpfs -o " + options + " kxtest '" + at.string() + "' 2>/dev/null")
                        .c_str()) == 0;
  }
  ~TinyDisk() {
    if (mounted_) std::system(("umount '" + at_.string() + "' 2>/dev/null").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace kx::testing
