#pragma once
// A fresh folder under the system temporary directory, removed with everything in it when the object goes.
#include <filesystem>
#include <string>

namespace tonvik::testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tonvik-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tonvik::testsupport
