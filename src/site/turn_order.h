// The order of turns between the pages of a list run on several workers:
// runs that could touch the same file run in list order, all others at
// once. A run touches its page (the file, and the name in its folder),
// its backup name in that folder and the file under it (whose change time
// moves when it loses the name), and reads the replace file; a page that
// is the replace file (or whose backup would replace it) changes what
// every later run reads, so it runs after all before it and before all
// after it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace klammerer {

// What a run could touch, as text keys that are equal for the same file
// or the same name in the same folder, however the path is spelt; into
// `keys`, whose strings are reused.
void touched_keys(const platform::Argument& page, std::vector<std::string>& keys);
// The keys of the replace file (empty without one).
std::vector<std::string> read_keys(const platform::Argument& replace_file);

class TurnOrder {
 public:
  explicit TurnOrder(std::vector<std::string> replace_file_keys)
      : replace_file_keys_(std::move(replace_file_keys)) {}

  // Takes page `index` (counted from 0, in list order) with the keys it
  // could touch, and gives in `waits_for` the earlier pages, not yet
  // finished, that it must wait for.
  void admit(uint64_t index, const std::vector<std::string>& keys,
             std::vector<uint64_t>& waits_for);

  // Page `index` is done: its keys no longer hold anyone back.
  void finish(uint64_t index, const std::vector<std::string>& keys);

 private:
  bool is_replace_file(const std::vector<std::string>& keys) const;

  std::vector<std::string> replace_file_keys_;
  // The last page admitted for each key, while it is not finished.
  std::unordered_map<std::string, uint64_t> last_holder_;
  // The pages admitted and not finished, for a page that waits for all.
  std::vector<uint64_t> unfinished_;
  bool barrier_ = false;
  uint64_t last_barrier_ = 0;
};

}  // namespace klammerer
