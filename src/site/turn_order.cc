#include "site/turn_order.h"

#include <algorithm>
#include <functional>

#include "patch/commit.h"

namespace klammerer {

namespace {

// The hash of a text key, its lowest bit set for a name ("N...").
TurnKey as_turn_key(const std::string& text) {
  uint64_t hash = std::hash<std::string>()(text);
  return text[0] == 'N' ? (hash | 1) : (hash & ~uint64_t{1});
}

std::vector<TurnKey> as_turn_keys(const std::vector<std::string>& texts) {
  std::vector<TurnKey> keys;
  keys.reserve(texts.size());
  for (const std::string& text : texts) keys.push_back(as_turn_key(text));
  return keys;
}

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

// The file at a path now, through links, where there is one, and the
// names the links lead to: one look where no link stands there.
void add_file_keys(const std::string& path, std::vector<std::string>& keys) {
  platform::FileStatus status;
  if (!platform::link_status_of(path, status)) return;
  if (status.symbolic_link) {
    add_link_keys(path, keys);
    if (!platform::status_of(path, status)) return;
  }
  keys.push_back(identity_key(status.identity));
}

}  // namespace

std::vector<TurnKey> touched_keys(const platform::Argument& page) {
  std::vector<std::string> keys;
  size_t start = platform::name_start(page.path);
  std::string folder = folder_key(page.path);
  std::string backup = backup_name(page.path);
  keys.push_back(name_key(folder, page.path.substr(start)));
  keys.push_back(name_key(folder, backup.substr(start)));
  add_file_keys(page.path, keys);
  // The file at the backup name now is not looked at: a page that is a
  // second name of it changes only in its link count when this run
  // replaces it, which its run does not take for an edit, and the look
  // at a name that is not there yet costs a list run a fifth of its
  // speed on eight workers (the lookup waits for the renames in that
  // folder). The page of an earlier entry that shares the backup name is
  // known without a look (TurnOrder::admit).
  return as_turn_keys(keys);
}

std::vector<TurnKey> read_keys(const platform::Argument& replace_file) {
  std::vector<std::string> keys;
  keys.push_back(name_key_of(replace_file.path));
  add_file_keys(replace_file.path, keys);
  return as_turn_keys(keys);
}

TurnOrder::TurnOrder(std::vector<TurnKey> replace_file_keys, size_t window)
    : replace_file_keys_(std::move(replace_file_keys)), admitted_(window > 0 ? window : 1) {
  unfinished_.reserve(admitted_.size());
}

bool TurnOrder::is_replace_file(const std::vector<TurnKey>& keys) const {
  for (TurnKey key : keys) {
    if (std::find(replace_file_keys_.begin(), replace_file_keys_.end(), key) !=
        replace_file_keys_.end()) {
      return true;
    }
  }
  return false;
}

void TurnOrder::with_files_at_names(const std::vector<TurnKey>& keys) {
  // A name that an earlier page touches (their shared backup name) holds
  // that page's file once it has run: that file is this page's too, and
  // so are the ones that page inherited.
  scratch_.assign(keys.begin(), keys.end());
  for (TurnKey key : keys) {
    if (!is_name_key(key)) continue;
    const uint64_t* earlier = last_at_name_.find(key);
    if (!earlier) continue;
    const Admitted& record = record_of(*earlier);
    if (!record.live || record.index != *earlier) continue;
    for (TurnKey file : record.keys) {
      if (is_name_key(file)) continue;
      if (std::find(scratch_.begin(), scratch_.end(), file) == scratch_.end()) {
        scratch_.push_back(file);
      }
    }
  }
}

void TurnOrder::admit(uint64_t index, const std::vector<TurnKey>& keys,
                      std::vector<uint64_t>& waits_for) {
  // Everything that allocates comes before the first change.
  with_files_at_names(keys);
  bool replace_file = is_replace_file(scratch_);
  waits_for.clear();
  waits_for.reserve(replace_file ? unfinished_.size() : scratch_.size() + 1);
  last_holder_.make_room(scratch_.size());
  last_at_name_.make_room(keys.size());
  unfinished_.reserve(unfinished_.size() + 1);
  Admitted& record = record_of(index);
  record.keys.reserve(scratch_.size());

  if (replace_file) {
    waits_for.assign(unfinished_.begin(), unfinished_.end());
  } else {
    if (barrier_) waits_for.push_back(last_barrier_);
    for (TurnKey key : scratch_) {
      if (const uint64_t* holder = last_holder_.find(key)) waits_for.push_back(*holder);
    }
    // Each earlier page once, however many keys it holds.
    std::sort(waits_for.begin(), waits_for.end());
    waits_for.erase(std::unique(waits_for.begin(), waits_for.end()), waits_for.end());
  }
  for (TurnKey key : scratch_) last_holder_.set(key, index);
  for (TurnKey key : keys) {
    if (is_name_key(key)) last_at_name_.set(key, index);
  }
  record.index = index;
  record.live = true;
  record.keys.assign(scratch_.begin(), scratch_.end());
  unfinished_.push_back(index);
  if (replace_file) {
    barrier_ = true;
    last_barrier_ = index;
  }
}

void TurnOrder::finish(uint64_t index) {
  Admitted& record = record_of(index);
  if (!record.live || record.index != index) return;
  for (TurnKey key : record.keys) {
    uint64_t* holder = last_holder_.find(key);
    if (holder && *holder == index) last_holder_.erase(key);
    uint64_t* at_name = last_at_name_.find(key);
    if (at_name && *at_name == index) last_at_name_.erase(key);
  }
  record.live = false;
  auto at = std::find(unfinished_.begin(), unfinished_.end(), index);
  if (at != unfinished_.end()) unfinished_.erase(at);
  if (barrier_ && last_barrier_ == index) barrier_ = false;
}

}  // namespace klammerer
