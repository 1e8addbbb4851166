// Files and folders for the tests, made with the standard library alone so
// that the tests build and run wherever the program does.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <string>

namespace klammerer::test {

namespace fs = std::filesystem;

// A path as the program takes one: UTF-8, with "/" between the parts.
inline std::string program_path(const fs::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The other way round.
inline fs::path file_system_path(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(file_system_path(path), std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(file_system_path(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(file_system_path(path), error).type() != fs::file_type::not_found &&
         !error;
}

// A new empty folder in the system's temporary directory, removed with
// all it holds at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error && root_.empty(); ++attempt) {
      fs::path candidate = base / (prefix + "." + std::to_string(random()));
      if (fs::create_directory(candidate, error)) root_ = candidate;
    }
  }
  ~TempDir() {
    std::error_code error;
    if (!root_.empty()) fs::remove_all(root_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool made() const { return !root_.empty(); }
  // "NAME" inside the folder; with an empty name the folder itself and
  // its separator.
  std::string path(const std::string& name = "") const { return program_path(root_) + "/" + name; }
  int temporaries() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      count += program_path(entry.path().filename()).rfind(".klammerer.", 0) == 0;
    }
    return count;
  }

 private:
  fs::path root_;
};

// A file with the given bytes, in a folder of its own.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) : dir_("file") { write_text(path(), bytes); }
  std::string path() const { return dir_.path("bytes"); }

 private:
  TempDir dir_;
};

// Points the system's temporary directory elsewhere while it lives: TMPDIR
// where POSIX reads it, TMP and TEMP where Windows does.
class TemporaryDirectoryAt {
 public:
  explicit TemporaryDirectoryAt(const std::string& dir) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(std::string(name) + "=" + (old != nullptr ? old : ""));
      set(std::string(name) + "=" + dir);
    }
  }
  // An empty value is no value on either system.
  ~TemporaryDirectoryAt() {
    for (const std::string& setting : saved_) set(setting);
  }
  TemporaryDirectoryAt(const TemporaryDirectoryAt&) = delete;
  TemporaryDirectoryAt& operator=(const TemporaryDirectoryAt&) = delete;

 private:
  // putenv keeps the string it is given: the settings live to the end.
  static void set(const std::string& setting) {
    static std::list<std::string> settings;
    settings.push_back(setting);
    putenv(settings.back().data());
  }
  std::list<std::string> saved_;
};

}  // namespace klammerer::test
