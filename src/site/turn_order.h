// The order of turns between the pages of a list run on several workers:
// runs that could touch the same file run in list order, all others at
// once. A run touches its page (the file, and the name in its folder),
// its backup name in that folder, the names that a symbolic link at the
// page leads to (also where no file stands yet), and the file that an
// earlier page of the list puts at a name they share (its old page at
// their backup name); it reads the replace file (and the names its links
// lead to). A page that is the replace file (or whose
// backup would replace it) changes what every later run reads, so it
// runs after all before it and before all after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "site/key_table.h"

namespace klammerer {

// A file or a name a run could touch, as a number equal for the same file
// or the same name in the same folder, however the path is spelt: the
// hash of a text key, its lowest bit set for a name. Two keys that share
// a hash by chance only make two pages take turns that need not.
using TurnKey = uint64_t;
inline bool is_name_key(TurnKey key) { return (key & 1) != 0; }

// What a run could touch.
std::vector<TurnKey> touched_keys(const platform::Argument& page);
// The keys of the replace file (empty without one).
std::vector<TurnKey> read_keys(const platform::Argument& replace_file);

class TurnOrder {
 public:
  // At most `window` pages are admitted and not finished at once. Nothing
  // of the bookkeeping is freed between pages, so that a page's admission
  // and finish allocate nothing once the first pages have made room.
  TurnOrder(std::vector<TurnKey> replace_file_keys, size_t window);

  // Takes page `index` (counted from 0, in list order) with the keys it
  // could touch, and gives in `waits_for` the earlier pages, not yet
  // finished, that it must wait for. Should an allocation fail
  // (std::bad_alloc), nothing has changed, and it can be called again.
  void admit(uint64_t index, const std::vector<TurnKey>& keys, std::vector<uint64_t>& waits_for);

  // Page `index` is done: its keys no longer hold anyone back.
  void finish(uint64_t index);

 private:
  // A page admitted and not finished: its own keys, and after them the
  // files that earlier pages put at names among them.
  struct Admitted {
    uint64_t index = 0;
    bool live = false;
    std::vector<TurnKey> keys;
  };
  Admitted& record_of(uint64_t index) { return admitted_[index % admitted_.size()]; }
  bool is_replace_file(const std::vector<TurnKey>& keys) const;
  // `keys` and the files that earlier pages put at names in them, into
  // scratch_.
  void with_files_at_names(const std::vector<TurnKey>& keys);

  std::vector<TurnKey> replace_file_keys_;
  std::vector<Admitted> admitted_;  // a ring, at index % window
  // The last page admitted for each key, while it is not finished.
  KeyTable last_holder_;
  // For each name, the last page admitted with it, while it is not
  // finished: the files among its keys are those it may leave there.
  KeyTable last_at_name_;
  std::vector<TurnKey> scratch_;
  // The pages admitted and not finished, for a page that waits for all.
  std::vector<uint64_t> unfinished_;
  bool barrier_ = false;
  uint64_t last_barrier_ = 0;
};

}  // namespace klammerer
