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
  platform::FileStatus status;
  if (platform::status_of(folder.empty() ? std::string(".") : folder + ".", status)) {
    return identity_key(status.identity);
  }
  return "T" + folder;  // not there: as spelt
}

}  // namespace

void touched_keys(const platform::Argument& page, std::vector<std::string>& keys) {
  keys.clear();
  platform::FileStatus status;
  if (platform::status_of(page.path, status)) keys.push_back(identity_key(status.identity));
  std::string backup = backup_name(page.path);
  // The file under the backup name loses that name to the page: its
  // change time moves, which a run on another name of that file (a hard
  // link) would take for a change of its page. Where the page has run
  // already, that file is the page's old one.
  if (platform::status_of(backup, status)) keys.push_back(identity_key(status.identity));
  std::string folder = folder_key(page.path);
  size_t start = platform::name_start(page.path);
  keys.push_back(name_key(folder, page.path.substr(start)));
  keys.push_back(name_key(folder, backup.substr(start)));
}

std::vector<std::string> read_keys(const platform::Argument& replace_file) {
  std::vector<std::string> keys;
  platform::FileStatus status;
  if (platform::status_of(replace_file.path, status)) keys.push_back(identity_key(status.identity));
  size_t start = platform::name_start(replace_file.path);
  keys.push_back(name_key(folder_key(replace_file.path), replace_file.path.substr(start)));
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

void TurnOrder::admit(uint64_t index, const std::vector<std::string>& keys,
                      std::vector<uint64_t>& waits_for) {
  waits_for.clear();
  if (is_replace_file(keys)) {
    waits_for.assign(unfinished_.begin(), unfinished_.end());
    barrier_ = true;
    last_barrier_ = index;
  } else {
    if (barrier_) waits_for.push_back(last_barrier_);
    for (const std::string& key : keys) {
      auto holder = last_holder_.find(key);
      if (holder != last_holder_.end()) waits_for.push_back(holder->second);
    }
  }
  for (const std::string& key : keys) last_holder_[key] = index;
  unfinished_.push_back(index);
}

void TurnOrder::finish(uint64_t index, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto holder = last_holder_.find(key);
    if (holder != last_holder_.end() && holder->second == index) last_holder_.erase(holder);
  }
  auto at = std::find(unfinished_.begin(), unfinished_.end(), index);
  if (at != unfinished_.end()) unfinished_.erase(at);
  if (barrier_ && last_barrier_ == index) barrier_ = false;
}

}  // namespace klammerer
