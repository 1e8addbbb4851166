// Puts a new page in place of the old one, keeping the old one as the
// backup, so that the page's name holds the complete old or the complete
// new page at every moment. commit.cc shows the protocol and its states.
#pragma once

#include <string>

#include "platform/outcome.h"
#include "platform/platform.h"

namespace klammerer {

// The backup name: the file's own name up to its first ".", then "bak"
// ("index.html" -> "index.bak", "readme" -> "readme.bak"); directories in
// the path are left alone.
std::string backup_name(const std::string& page_path);

// Where a run keeps the old page.
struct BackupRule {
  enum class Where {
    BESIDE,  // the backup name in the page's folder
    FOLDER,  // the same name below `folder`, at the page's real folder
    NONE,    // no backup at all
  };
  Where where = Where::BESIDE;
  std::string folder;
};

// The backup's path as the messages show it; for FOLDER the would-be one
// ("DIR/srv/site/index.bak" for "/srv/site/index.html").
std::string backup_path(const std::string& page_path, const BackupRule& rule);

class PageCommit {
 public:
  explicit PageCommit(const std::string& page_path, BackupRule rule = {});
  ~PageCommit();
  PageCommit(const PageCommit&) = delete;
  PageCommit& operator=(const PageCommit&) = delete;

  // Opens the page's directory and the page for reading, and waits for the
  // page's turn: runs of the program on one page take turns from here
  // until after commit(). The page must be a regular file, and its backup
  // name must not be the page itself.
  Outcome open_page();
  platform::File& page() { return page_; }
  const platform::FileStatus& page_status() const { return page_status_; }
  // The page's directory part ("" or "dir/").
  const std::string& folder() const { return directory_part_; }

  // The new page, written here before commit(). Fails before making any
  // name when the page could not be replaced anyway.
  Outcome create_temporary();
  platform::File& temporary() { return temporary_; }

  // Closes the temporary (checked), makes sure the page is still the file
  // that was read, as it was, makes the backup and puts the new page in
  // place. On failure the page and the earlier backup are as they were
  // and the temporary is gone.
  Outcome commit();

 private:
  // The earlier backup, while it is kept under a temporary name.
  struct Earlier {
    std::string name;  // empty: there was none
    bool linked = false;
  };

  const platform::Directory& backup_folder() const {
    return rule_.where == BackupRule::Where::FOLDER ? backup_folder_ : directory_;
  }
  Outcome open_backup_folder(bool make);
  Outcome stage_in_backup_folder(std::string& staged);
  Outcome stage_link_to_target(std::string& staged);
  Outcome stage_copy(std::string& staged);
  Outcome remember_staged(const std::string& staged);
  // True when the turn was taken; false when the run goes on without it.
  bool wait_for_turn();
  bool wait_for_switch_of_another_run();
  bool backup_is_page();
  Outcome check_may_replace();
  // The page's status `now` against the one read; the change time only
  // where `with_change_time`.
  bool is_as_read(const platform::FileStatus& now, bool with_change_time) const;
  Outcome check_unchanged();
  Outcome switch_names();
  Outcome set_earlier_aside(Earlier& earlier);
  void put_back(Earlier& earlier);
  void remove_if_old_page(const std::string& name);
  void drop(Earlier& earlier);
  // Steps 7 and 8: T -> P (by a checked exchange where `exchange` and the
  // file system allow), then E goes. On failure P holds what it held
  // before step 7, or, where the check after a rename (7a) found the old
  // page changed, that page again.
  Outcome put_new_page_in_place(Earlier& earlier, bool exchange);
  Outcome check_old_page_at_temporary();
  // Step 6a: P is still the old page.
  bool page_still_in_place();
  // Step 7a: the old page at B is as read; else it goes back to P.
  Outcome check_old_page_at_backup();
  void keep_temporary_name();
  Outcome replace_with_links(const std::string& staged);
  Outcome replace_with_renames();
  // After an exception in the switch: what a failed call would have
  // undone, from the names and steps kept below.
  void undo_switch();
  void remove_temporary();
  // Runs without their turn take their switches one at a time, by a name
  // in the page's directory that only one of them can make (see commit.cc).
  void claim_switch();
  void release_switch();

  BackupRule rule_;
  std::string real_folder_;            // FOLDER: the page's folder as the system resolves it
  platform::Directory backup_folder_;  // FOLDER: open once it exists
  // FOLDER: the old page's link, copy or symbolic link made there.
  platform::FileIdentity staged_identity_;
  bool staged_made_ = false;
  std::string directory_part_;
  std::string page_name_;
  std::string backup_name_;
  platform::Directory directory_;
  platform::File page_;
  platform::FileStatus page_status_;
  platform::File temporary_;
  std::string temporary_name_;
  int cleanup_slot_ = -1;
  unsigned waited_for_stranger_ = 0;  // milliseconds
  bool has_turn_ = false;
  std::string switch_name_;  // the claim of a run without its turn
  int switch_slot_ = -1;
  // The names and steps of the switch under way, kept here and not in the
  // functions of its steps, so that an exception (memory running out)
  // leaves them known to undo_switch().
  std::string staged_name_;      // S, a second name of the old page
  std::string aside_name_;       // what stood at B while E goes back
  Earlier earlier_;              // E
  bool backup_made_ = false;     // S renamed to B
  bool page_at_backup_ = false;  // without links: P renamed to B
};

}  // namespace klammerer
