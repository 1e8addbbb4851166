// The commit protocol. Every name lives in the page's directory and is
// reached through the directory opened at the start, so a rename of the
// directory meanwhile changes nothing. Names: P the page, B the backup,
// T the temporary, S the old page staged under a second name, E the
// earlier backup kept aside (T, S and E are all ".klammerer.XXXXXX").
//
//   state                      names                 SIGKILL leaves
//   0 open_page                P (old), B (earlier)   nothing new
//   1 create_temporary         + T (partly written)   T: a stray
//   2 T complete, closed       + T (new page)         T: a stray
//   --- from here the cleanup signals are held back ---
//   3 link P -> S              + S (= old P)          T, S: strays
//   4 link B -> E              + E (= earlier B)      T, S, E: strays
//   5 rename S -> B            B = old P              T, E: strays
//   6 rename T -> P            P = new page           E: a stray
//   7 remove E                 P (new), B (old P)     nothing
//
// While S exists the old page has two names, and holds an exclusive lock
// taken on S, so that a run starting meanwhile does not take the two
// names for a backup that is the page itself (backup_is_page()).
//
// Where B cannot get a second name, it is renamed to E instead (step 4),
// and is missing under its own name until step 5.
//
// Without hard links (some file systems refuse them) steps 3 to 6 are
// renames: B -> E, P -> B, then T -> P; between the last two P is missing
// for a moment, but the old page is complete under B, and a failure of the
// last rename puts it back, and E back to B.
//
// On any failure up to step 6 the run undoes what it did: T and S are
// removed, E goes back to B, and P and B are as they were. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT before step 3 remove T; from step 3 to step 7 they
// wait until the switch is over.
#include "patch/commit.h"

#include "platform/platform.h"

namespace klammerer {

std::string backup_name(const std::string& page_path) {
  size_t name_start = platform::name_start(page_path);
  size_t dot = page_path.find('.', name_start);
  std::string name = dot == std::string::npos ? page_path + "." : page_path.substr(0, dot + 1);
  return name + "bak";
}

PageCommit::PageCommit(const std::string& page_path) {
  size_t name_start = platform::name_start(page_path);
  directory_part_ = page_path.substr(0, name_start);
  page_name_ = page_path.substr(name_start);
  backup_name_ = backup_name(page_path).substr(name_start);
}

PageCommit::~PageCommit() { remove_temporary(); }

void PageCommit::remove_temporary() {
  temporary_.close();
  if (!temporary_name_.empty()) {
    directory_.remove(temporary_name_);
    temporary_name_.clear();
  }
  platform::unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

Outcome PageCommit::open_page() {
  if (backup_name_ == page_name_) return Outcome::BACKUP_IS_SOURCE;
  if (!directory_.open(directory_part_)) return Outcome::SOURCE_UNREADABLE;
  page_ = directory_.open_for_reading(page_name_);
  if (!page_.is_open() || !page_.status(page_status_) || !page_status_.regular) {
    return Outcome::SOURCE_UNREADABLE;
  }
  if (backup_is_page()) return Outcome::BACKUP_IS_SOURCE;
  return Outcome::OK;
}

bool PageCommit::backup_is_page() {
  // Another run that is between steps 3 and 7 holds an exclusive lock on
  // the old page. Two names for one file that are still there while we
  // hold a shared lock on it are not such a moment, but a backup that is
  // the page itself.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    platform::FileStatus backup, page, locked;
    if (!directory_.status_of(backup_name_, backup, true) ||
        !directory_.status_of(page_name_, page, true) || backup.identity != page.identity) {
      return false;
    }
    platform::File lock = directory_.open_for_reading(backup_name_);
    bool lasting = lock.is_open() && lock.lock(false) && lock.status(locked) &&
                   directory_.status_of(backup_name_, backup, true) &&
                   directory_.status_of(page_name_, page, true) &&
                   backup.identity == page.identity && locked.identity == backup.identity;
    if (lasting) return true;
  }
  return false;
}

Outcome PageCommit::create_temporary() {
  platform::SignalBlock block;  // no stray temporary between creation and registration
  temporary_ = directory_.create_temporary(temporary_name_);
  if (!temporary_.is_open()) return Outcome::SOURCE_UNWRITABLE;
  cleanup_slot_ = platform::register_cleanup(directory_, temporary_name_);
  return Outcome::OK;
}

platform::NameResult PageCommit::set_aside_earlier(std::string& earlier) {
  // A second name keeps the backup in place meanwhile; where it cannot be
  // had, the backup moves aside.
  platform::NameResult r = directory_.link_to_temporary_name(backup_name_, earlier);
  if (r == platform::NameResult::DONE || r == platform::NameResult::MISSING) return r;
  // A directory has no second name and is no backup: it stays, and the
  // backup cannot be made over it.
  platform::FileStatus backup;
  if (!directory_.status_of(backup_name_, backup, false)) return platform::NameResult::REFUSED;
  if (backup.directory) return platform::NameResult::MISSING;
  r = directory_.rename_to_temporary_name(backup_name_, earlier);
  return r == platform::NameResult::TAKEN ? platform::NameResult::REFUSED : r;
}

void PageCommit::restore_earlier(const std::string& earlier) {
  directory_.rename(earlier, backup_name_);
  // Left when the rename was one of two names of the same file.
  directory_.remove(earlier);
}

Outcome PageCommit::replace_with_links(const std::string& staged) {
  std::string earlier;
  platform::NameResult aside = set_aside_earlier(earlier);
  if (aside == platform::NameResult::REFUSED) {
    directory_.remove(staged);
    return Outcome::BACKUP_FAILED;
  }
  bool kept_earlier = aside == platform::NameResult::DONE;
  if (directory_.rename(staged, backup_name_) != platform::NameResult::DONE) {
    directory_.remove(staged);
    if (kept_earlier) restore_earlier(earlier);
    return Outcome::BACKUP_FAILED;
  }
  // rename of one name onto another of the same file does nothing and
  // succeeds, as when another run has just made this old file the backup;
  // the staged name must go then. After a real rename it is gone already.
  directory_.remove(staged);
  if (directory_.rename(temporary_name_, page_name_) != platform::NameResult::DONE) {
    if (kept_earlier) {
      restore_earlier(earlier);
    } else {
      directory_.remove(backup_name_);
    }
    return Outcome::SOURCE_UNWRITABLE;
  }
  temporary_name_.clear();
  if (kept_earlier) directory_.remove(earlier);
  return Outcome::OK;
}

Outcome PageCommit::replace_with_renames() {
  std::string earlier;
  platform::NameResult aside = set_aside_earlier(earlier);
  if (aside == platform::NameResult::REFUSED) return Outcome::BACKUP_FAILED;
  bool kept_earlier = aside == platform::NameResult::DONE;
  platform::NameResult r = directory_.rename(page_name_, backup_name_);
  if (r != platform::NameResult::DONE) {
    if (kept_earlier) restore_earlier(earlier);
    return r == platform::NameResult::MISSING ? Outcome::SOURCE_UNWRITABLE : Outcome::BACKUP_FAILED;
  }
  if (directory_.rename(temporary_name_, page_name_) != platform::NameResult::DONE) {
    directory_.rename(backup_name_, page_name_);
    if (kept_earlier) restore_earlier(earlier);
    return Outcome::SOURCE_UNWRITABLE;
  }
  temporary_name_.clear();
  if (kept_earlier) directory_.remove(earlier);
  return Outcome::OK;
}

Outcome PageCommit::commit() {
  if (!temporary_.close()) {
    remove_temporary();
    return Outcome::SOURCE_UNWRITABLE;
  }
  Outcome outcome;
  {
    platform::SignalBlock block;  // the renames run as one step
    // link fails with "missing" when another run renames its new page over
    // the page at that moment, although the name never goes missing; a
    // second try finds the new file.
    std::string staged;
    platform::NameResult r = platform::NameResult::MISSING;
    platform::FileStatus still;
    for (int attempt = 0; attempt < 20 && r == platform::NameResult::MISSING; ++attempt) {
      r = directory_.link_to_temporary_name(page_name_, staged);
      if (r == platform::NameResult::MISSING && !directory_.status_of(page_name_, still, false)) {
        break;
      }
    }
    if (r == platform::NameResult::DONE) {
      platform::File lock = directory_.open_for_reading(staged);
      if (lock.is_open()) lock.lock(true);
      outcome = replace_with_links(staged);
    } else if (r == platform::NameResult::MISSING) {
      // The page was removed while we read it: there is nothing to back
      // up, and a page someone deleted is not brought back.
      outcome = Outcome::SOURCE_UNWRITABLE;
    } else {
      outcome = replace_with_renames();
    }
  }
  remove_temporary();
  return outcome;
}

}  // namespace klammerer
