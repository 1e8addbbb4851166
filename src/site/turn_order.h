// The order of turns between the pages of a list run on several workers:
// runs that could touch the same file run in list order, all others at
// once. A run touches its page (the file, and the name in its folder),
// its backup name in that folder and the file there now, the names that
// symbolic links among them lead to (also where no file stands yet), and
// the file that an earlier page of the list puts at a name they share
// (its old page at their backup name); it reads the replace file (and
// the names its links lead to). A page that is the replace file (or whose
// backup would replace it) changes what every later run reads, so it
// runs after all before it and before all after it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace klammerer {

// What a run could touch, as text keys that are equal for the same file
// or the same name in the same folder, however the path is spelt.
std::vector<std::string> touched_keys(const platform::Argument& page);
// The keys of the replace file (empty without one).
std::vector<std::string> read_keys(const platform::Argument& replace_file);

class TurnOrder {
 public:
  explicit TurnOrder(std::vector<std::string> replace_file_keys)
      : replace_file_keys_(std::move(replace_file_keys)) {}

  // Takes page `index` (counted from 0, in list order) with the keys it
  // could touch, and gives the earlier pages, not yet finished, that it
  // must wait for.
  std::vector<uint64_t> admit(uint64_t index, std::vector<std::string> keys);

  // Page `index` is done: its keys no longer hold anyone back.
  void finish(uint64_t index, const std::vector<std::string>& keys);

 private:
  bool is_replace_file(const std::vector<std::string>& keys) const;
  // Adds to `keys` the files that earlier pages put at names in them.
  void inherit_files_at_names(uint64_t index, std::vector<std::string>& keys);
  void let_go(uint64_t index, const std::vector<std::string>& keys);

  std::vector<std::string> replace_file_keys_;
  // The last page admitted for each key, while it is not finished.
  std::unordered_map<std::string, uint64_t> last_holder_;
  // For each name, the last page admitted with it, while it is not
  // finished, and the files that page may leave there.
  std::unordered_map<std::string, std::pair<uint64_t, std::vector<std::string>>> files_at_name_;
  // The keys a page inherited, beside its own.
  std::unordered_map<uint64_t, std::vector<std::string>> inherited_;
  // The pages admitted and not finished, for a page that waits for all.
  std::vector<uint64_t> unfinished_;
  bool barrier_ = false;
  uint64_t last_barrier_ = 0;
};

}  // namespace klammerer
