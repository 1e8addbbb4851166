#include "site/turn_order.h"

#include <algorithm>

#include "patch/commit.h"

namespace klammerer {

namespace {

std::string identity_key(const platform::FileIdentity& identity) {
  std::string key(1, 'F');
  key += std::to_string(identity.device);
  key += ':';
  key += std::to_string(identity.index);
  return key;
}

// The folder of a path, by identity where it can be looked at, and a name
// in it.
std::string name_key(const std::string& folder_key, const std::string& name) {
  return "N" + folder_key + "/" + platform::compared_name(name);
}

std::string folder_key(const std::string& path) {
  std::string folder = path.substr(0, platform::name_start(path));
  platform::FileIdentity identity;
  if (platform::folder_identity(folder, identity)) return identity_key(identity);
  return "T" + folder;  // not there: as spelt
}

std::string name_key_of(const std::string& path) {
  return name_key(folder_key(path), path.substr(platform::name_start(path)));
}

// The file a path names now, through links, where there is one.
void add_file_key(const std::string& path, std::vector<std::string>& keys) {
  platform::FileStatus status;
  if (platform::status_of(path, status)) keys.push_back(identity_key(status.identity));
}

// The names that a chain of symbolic links at `path` leads to, each by its
// folder and name, also where no file stands at the last one yet.
void add_link_keys(const std::string& path, std::vector<std::string>& keys) {
  constexpr int MOST_LINKS = 40;  // as the system follows them
  std::string at = path;
  std::string target;
  for (int hop = 0; hop < MOST_LINKS && platform::link_target(at, target); ++hop) {
    bool absolute = !target.empty() && platform::name_start(target.substr(0, 1)) == 1;
    at = absolute ? target : at.substr(0, platform::name_start(at)) + target;
    keys.push_back(name_key_of(at));
  }
}

}  // namespace

std::vector<std::string> touched_keys(const platform::Argument& page) {
  std::vector<std::string> keys;
  add_file_key(page.path, keys);
  std::string backup = backup_name(page.path);
  keys.push_back(name_key_of(page.path));
  keys.push_back(name_key_of(backup));
  // The file at the backup name now (another page's file, a link of it).
  add_file_key(backup, keys);
  add_link_keys(page.path, keys);
  add_link_keys(backup, keys);
  return keys;
}

std::vector<std::string> read_keys(const platform::Argument& replace_file) {
  std::vector<std::string> keys;
  add_file_key(replace_file.path, keys);
  keys.push_back(name_key_of(replace_file.path));
  add_link_keys(replace_file.path, keys);
  return keys;
}

bool TurnOrder::is_replace_file(const std::vector<std::string>& keys) const {
  for (const std::string& key : keys) {
    if (std::find(replace_file_keys_.begin(), replace_file_keys_.end(), key) !=
        replace_file_keys_.end()) {
      return true;
    }
  }
  return false;
}

void TurnOrder::inherit_files_at_names(uint64_t index, std::vector<std::string>& keys) {
  // A name that an earlier page touches (their shared backup name) holds
  // that page's file once it has run: that file is this page's too, and
  // so are the ones that page inherited.
  size_t own = keys.size();
  for (size_t i = 0; i < own; ++i) {
    if (keys[i][0] != 'N') continue;
    auto earlier = files_at_name_.find(keys[i]);
    if (earlier == files_at_name_.end()) continue;
    for (const std::string& file : earlier->second.second) {
      if (std::find(keys.begin(), keys.end(), file) == keys.end()) keys.push_back(file);
    }
  }
  if (keys.size() > own) inherited_[index].assign(keys.begin() + own, keys.end());
  std::vector<std::string> files;
  for (const std::string& key : keys) {
    if (key[0] == 'F') files.push_back(key);
  }
  for (size_t i = 0; i < own; ++i) {
    if (keys[i][0] == 'N') files_at_name_[keys[i]] = {index, files};
  }
}

std::vector<uint64_t> TurnOrder::admit(uint64_t index, std::vector<std::string> keys) {
  inherit_files_at_names(index, keys);
  std::vector<uint64_t> waits_for;
  if (is_replace_file(keys)) {
    waits_for = unfinished_;
    barrier_ = true;
    last_barrier_ = index;
  } else {
    if (barrier_) waits_for.push_back(last_barrier_);
    for (const std::string& key : keys) {
      auto holder = last_holder_.find(key);
      if (holder != last_holder_.end()) waits_for.push_back(holder->second);
    }
  }
  for (std::string& key : keys) last_holder_[std::move(key)] = index;
  unfinished_.push_back(index);
  return waits_for;
}

void TurnOrder::let_go(uint64_t index, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto holder = last_holder_.find(key);
    if (holder != last_holder_.end() && holder->second == index) last_holder_.erase(holder);
    auto files = files_at_name_.find(key);
    if (files != files_at_name_.end() && files->second.first == index) files_at_name_.erase(files);
  }
}

void TurnOrder::finish(uint64_t index, const std::vector<std::string>& keys) {
  let_go(index, keys);
  auto inherited = inherited_.find(index);
  if (inherited != inherited_.end()) {
    let_go(index, inherited->second);
    inherited_.erase(inherited);
  }
  auto at = std::find(unfinished_.begin(), unfinished_.end(), index);
  if (at != unfinished_.end()) unfinished_.erase(at);
  if (barrier_ && last_barrier_ == index) barrier_ = false;
}

}  // namespace klammerer
