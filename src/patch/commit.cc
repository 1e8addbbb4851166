// The commit protocol. Every name lives in the page's directory (or, with
// a backup folder, see below, in that one) and is reached through the
// directory opened at the start, so a rename of the
// directory meanwhile changes nothing, and no name is longer than the
// page's own name allows. Names: P the page, B the backup, T the
// temporary, S the old page staged under a second name, E the earlier
// backup kept aside (T, S and E are all ".klammerer.XXXXXX").
//
//   state                        names                 lock held   SIGKILL leaves
//   0 open_page, wait for the    P (old), B (earlier)  the turn    nothing new
//     turn, P's status taken
//   1 create_temporary           + T (partly written)  the turn    T: a stray
//   2 T complete, closed         + T (new page)        the turn    T: a stray
//   --- from here the cleanup signals are held back ---
//   3 P is still the file read,  (nothing changes)     the turn    T: a stray
//     unchanged
//   4 link P -> S                + S (= old P)         the turn    T, S: strays
//   5 link B -> E                + E (= earlier B)     the turn    T, S, E: strays
//   6 rename S -> B              B = old P             the turn    T, E: strays
//   7 rename T -> P              P = new page          the turn    E: a stray
//   8 remove E                   P (new), B (old P)    the turn    nothing
//   9 the page closed            P (new), B (old P)    none        nothing
//
// The turn is two locks, always taken in this order: the program's own
// lock on the old page's file (see File::try_take_turn), then a lock among
// peers on an object that only runs of the program lock (PeerLock), both
// held from before the page is read until it is closed. A run that gets
// them and finds the page's name at another file (the run before it
// committed) lets both go, opens that one and waits again. No user takes
// the first lock on a page, so a user's flock() never meets it; another
// program's lock of the whole file does (lockf, or an open-file-description
// lock), told from a peer's because it also covers the byte after the
// turn's. A run waits for that one only briefly (STRANGER_PATIENCE) and
// then goes on without the first lock, as it does where the file takes no
// such lock (a page it may only read); the second lock, which no other
// program takes, still keeps the runs apart. Peers are waited for as long
// as they work, at either lock, and a run that holds the second lock never
// waits for the first. Both locks belong to the run's own open, so that
// runs in threads of one process take turns as runs in processes do. Where
// an open file cannot be replaced (Windows), the page is let go before
// step 4 (File::allow_replacement) and the turn, a named mutex there that
// no other program takes, stays until step 9. SIGKILL leaves no lock: it
// is gone with the process. Nothing waits while the cleanup signals are
// held back. The status of step 0 is the page of the turn: "/fd" and "/ft"
// take their stamp and the new page's time from it.
//
// Step 3 guards against every other program: when the page's name no
// longer refers to the file that was read, or its size, modification or
// change time differ from when the turn began, nothing changes and T goes.
// Nothing the run does touches the page's change time before step 3:
// reading, the lock and the attribute copy leave it alone, and the link of
// step 4, which changes it, comes after.
//
// At step 0 a name whose status shows no regular file is refused before
// it is opened: an open would let a named pipe's waiting writer go, and
// some devices act on being opened.
//
// Before step 1 a page or an earlier backup that the process would not be
// allowed to rename (a sticky directory, names of other users) fails the
// run, so that no name is made that the run could not remove again.
//
// An earlier backup that cannot be linked (no links on this file system,
// or not the user's file to link) is renamed aside at step 5 instead
// (never onto a name that exists); B is then missing until step 6, and E,
// a stray after SIGKILL, is the earlier backup's only name.
//
// Without hard links steps 4 to 7 are: B -> E (a rename), P -> B, T -> P;
// between the last two P is missing for a moment, but the old page is
// complete under B, and a failure of the last rename puts the old page
// back to P and then E back to B.
//
// With a backup folder (BackupRule::FOLDER) there are two folders: P and
// T in the page's, B, S and E in the backup's, the folder below DIR at the
// page's real path. open_page only looks at that folder; before step 1 the
// folders missing below DIR are made (mode 0700, walked without following
// a link; they stay, as they hold nothing). Then:
//
//   state                        names                 SIGKILL leaves
//   4 link P -> S in the backup  + S (= old P)         T, S: strays
//     folder, or where the link
//     answers "another file system" (or refuses): a copy of the old page
//     made as S there, complete and with its attributes before step 5; a
//     page that is a symbolic link: S a new link to its target, from the
//     root
//   5-8 as above, B and E in the backup folder, T -> P in the page's; a
//     stray is in either folder.
//
// A failure of step 7 removes B (a second name or a copy of the old page)
// and puts E back, as above.
//
// Without a backup (BackupRule::NONE) steps 4 to 6 and 8 are not taken:
// step 7 alone replaces the page, and an earlier backup is not touched.
//
// On any failure up to step 7 the run undoes what it did: T and S are
// removed, E goes back to B, and P and B are as they were. The cleanup
// signals (SIGINT, SIGTERM, SIGXCPU, ... see register_cleanup) before step
// 3 remove T (and end a run that waits for its turn at once); from step 3
// to step 8 they wait until the switch is over. A failure at step 8
// leaves E behind after a run that has succeeded.
#include "patch/commit.h"

#include <utility>

#include "platform/platform.h"

namespace klammerer {

namespace {

// How often a run opens the page anew because the run before it replaced
// it while this one waited for its turn.
constexpr int REOPENS = 1000;
// How long a run waits for a lock of another program (milliseconds).
constexpr unsigned STRANGER_PATIENCE = 3000;
constexpr unsigned LONGEST_PAUSE = 20;

}  // namespace

std::string backup_name(const std::string& page_path) {
  size_t name_start = platform::name_start(page_path);
  size_t dot = page_path.find('.', name_start);
  std::string name = dot == std::string::npos ? page_path + "." : page_path.substr(0, dot + 1);
  return name + "bak";
}

std::string backup_path(const std::string& page_path, const BackupRule& rule) {
  if (rule.where != BackupRule::Where::FOLDER) return backup_name(page_path);
  size_t name_start = platform::name_start(page_path);
  std::string name = backup_name(page_path).substr(name_start);
  std::string real;
  if (!platform::real_folder(page_path.substr(0, name_start), real)) {
    return platform::joined_path(rule.folder, name);
  }
  std::string below = platform::below_backup_folder(real);
  std::string folder = below.empty() ? rule.folder : platform::joined_path(rule.folder, below);
  return platform::joined_path(folder, name);
}

PageCommit::PageCommit(const std::string& page_path, BackupRule rule) : rule_(std::move(rule)) {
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
  if (rule_.where == BackupRule::Where::BESIDE && backup_name_ == page_name_) {
    return Outcome::BACKUP_IS_SOURCE;
  }
  if (!directory_.open(directory_part_)) return Outcome::SOURCE_UNREADABLE;
  // Only looked at: a check makes no folder, and the run makes them before
  // its temporary.
  if (Outcome o = open_backup_folder(false); !ok(o)) return o;
  for (int attempt = 0; attempt < REOPENS; ++attempt) {
    // A file the name no longer holds: its locks go before the next one's.
    peers_.release();
    // Only a regular file is opened (see step 0).
    platform::FileStatus named;
    if (!directory_.status_of(page_name_, named, true) || !named.regular) {
      return Outcome::SOURCE_UNREADABLE;
    }
    // For update: the lock needs it. Read-only, the run goes without.
    page_ = directory_.open_for_update(page_name_);
    if (!page_.is_open()) page_ = directory_.open_for_reading(page_name_);
    if (!page_.is_open() || !page_.status(page_status_) || !page_status_.regular) {
      return Outcome::SOURCE_UNREADABLE;
    }
    wait_for_turn();
    if (!directory_.status_of(page_name_, named, true)) return Outcome::SOURCE_UNREADABLE;
    if (named.identity != page_status_.identity) continue;  // the run before replaced it
    // The status that step 3 compares with: taken once the turn is ours.
    if (!page_.status(page_status_)) return Outcome::SOURCE_UNREADABLE;
    if (backup_is_page()) return Outcome::BACKUP_IS_SOURCE;
    return Outcome::OK;
  }
  return Outcome::CHANGED_DURING_RUN;
}

namespace {

unsigned next_pause(unsigned pause) {
  return pause * 2 < LONGEST_PAUSE ? pause * 2 : LONGEST_PAUSE;
}

}  // namespace

void PageCommit::wait_for_turn() {
  // Always the lock on the page first, then the one among peers: a run
  // that holds the second never waits for the first.
  wait_for_lock_on_page();
  wait_for_peers();
}

void PageCommit::wait_for_lock_on_page() {
  unsigned waited_for_stranger = 0;
  unsigned pause = 1;
  for (;;) {
    switch (page_.try_take_turn()) {
      case platform::File::Turn::TAKEN:
      case platform::File::Turn::UNAVAILABLE:
        return;
      case platform::File::Turn::STRANGER:
        // Not ours to wait for long: the lock among peers keeps the turns.
        if (waited_for_stranger >= STRANGER_PATIENCE) return;
        waited_for_stranger += pause;
        break;
      case platform::File::Turn::PEER:
        break;  // as long as it works
    }
    platform::pause_milliseconds(pause);
    pause = next_pause(pause);
  }
}

void PageCommit::wait_for_peers() {
  unsigned pause = 1;
  // Only runs of the program take it: waited for as long as they work.
  while (peers_.try_take(page_status_.identity) == platform::PeerLock::Take::BUSY) {
    platform::pause_milliseconds(pause);
    pause = next_pause(pause);
  }
}

Outcome PageCommit::open_backup_folder(bool make) {
  if (rule_.where != BackupRule::Where::FOLDER || backup_folder_.is_open()) return Outcome::OK;
  if (real_folder_.empty() && !platform::real_folder(directory_part_, real_folder_)) {
    return Outcome::BACKUP_FAILED;
  }
  switch (
      backup_folder_.open_below(rule_.folder, platform::below_backup_folder(real_folder_), make)) {
    case platform::NameResult::DONE:
      return Outcome::OK;
    case platform::NameResult::MISSING:
      return make ? Outcome::BACKUP_FAILED : Outcome::OK;  // made by the run
    default:
      return Outcome::BACKUP_FAILED;  // a link or another user's folder on the way
  }
}

bool PageCommit::backup_is_page() {
  if (rule_.where == BackupRule::Where::NONE) return false;
  if (!backup_folder().is_open()) return false;
  // With the turn no other run is between steps 4 and 8 on this page, the
  // moment when the old page has two names: two names for it now are a
  // backup that is the page itself.
  platform::FileStatus backup;
  return backup_folder().status_of(backup_name_, backup, true) &&
         backup.identity == page_status_.identity;
}

Outcome PageCommit::check_may_replace() {
  // In a sticky directory only the owner of a name (or of the directory)
  // may rename it or remove it.
  platform::FileStatus directory, named;
  if (platform::acts_for_every_owner() || !directory_.status(directory) ||
      (directory.mode & 01000) == 0 || directory.owner == platform::effective_user()) {
    return Outcome::OK;
  }
  if (directory_.status_of(page_name_, named, false) && named.owner != platform::effective_user()) {
    return Outcome::SOURCE_UNWRITABLE;
  }
  // The folders below a backup folder are the user's own.
  if (rule_.where == BackupRule::Where::BESIDE &&
      directory_.status_of(backup_name_, named, false) &&
      named.owner != platform::effective_user()) {
    return Outcome::BACKUP_FAILED;
  }
  return Outcome::OK;
}

Outcome PageCommit::create_temporary() {
  if (Outcome o = check_may_replace(); !ok(o)) return o;
  if (Outcome o = open_backup_folder(true); !ok(o)) return o;
  platform::SignalBlock block;  // no stray temporary between creation and registration
  temporary_ = directory_.create_temporary(temporary_name_);
  if (!temporary_.is_open()) return Outcome::SOURCE_UNWRITABLE;
  cleanup_slot_ = platform::register_cleanup(directory_, temporary_name_);
  return Outcome::OK;
}

Outcome PageCommit::check_unchanged() {
  platform::FileStatus named, now;
  // A page someone deleted is not brought back: there is nothing to back up.
  if (!directory_.status_of(page_name_, named, true)) return Outcome::SOURCE_UNWRITABLE;
  if (!page_.status(now)) return Outcome::SOURCE_UNREADABLE;
  bool same = named.identity == page_status_.identity && now.size == page_status_.size &&
              now.modified == page_status_.modified && now.changed == page_status_.changed;
  return same ? Outcome::OK : Outcome::CHANGED_DURING_RUN;
}

Outcome PageCommit::set_earlier_aside(Earlier& earlier) {
  // A second name keeps the backup in place meanwhile.
  platform::NameResult r = backup_folder().link_to_temporary_name(backup_name_, earlier.name);
  if (r == platform::NameResult::DONE) {
    earlier.linked = true;
    return Outcome::OK;
  }
  if (r == platform::NameResult::MISSING) return Outcome::OK;  // none
  // Held open by another program: it could not be moved aside either.
  if (r == platform::NameResult::BUSY) return Outcome::BACKUP_FAILED;
  // A directory has no second name and is no backup: the backup cannot be
  // made over it.
  platform::FileStatus backup;
  if (!backup_folder().status_of(backup_name_, backup, false) || backup.directory) {
    return Outcome::BACKUP_FAILED;
  }
  // No links here, or not the user's file to link: the name itself moves.
  r = backup_folder().rename_to_temporary_name(backup_name_, earlier.name);
  if (r == platform::NameResult::DONE || r == platform::NameResult::MISSING) return Outcome::OK;
  earlier.name.clear();
  return Outcome::BACKUP_FAILED;
}

void PageCommit::put_back(Earlier& earlier) {
  if (earlier.name.empty()) return;
  backup_folder().rename(earlier.name, backup_name_);
  // A second name of the file at B already: the rename did nothing.
  if (earlier.linked) backup_folder().remove(earlier.name);
  earlier.name.clear();
}

void PageCommit::drop(Earlier& earlier) {
  if (!earlier.name.empty()) backup_folder().remove(earlier.name);
  earlier.name.clear();
}

bool PageCommit::put_new_page_in_place(Earlier& earlier) {
  if (directory_.rename(temporary_name_, page_name_) != platform::NameResult::DONE) return false;
  temporary_name_.clear();
  drop(earlier);
  return true;
}

Outcome PageCommit::replace_with_links(const std::string& staged) {
  Earlier earlier;
  if (Outcome o = set_earlier_aside(earlier); !ok(o)) {
    backup_folder().remove(staged);
    return o;
  }
  if (backup_folder().rename(staged, backup_name_) != platform::NameResult::DONE) {
    backup_folder().remove(staged);
    put_back(earlier);
    return Outcome::BACKUP_FAILED;
  }
  // rename of one name onto another of the same file does nothing and
  // succeeds (B linked to the old page meanwhile); the staged name must go
  // then. After a real rename it is gone already.
  backup_folder().remove(staged);
  if (!put_new_page_in_place(earlier)) {
    if (earlier.name.empty()) {
      backup_folder().remove(backup_name_);  // a second name of the old page
    } else {
      put_back(earlier);
    }
    return Outcome::SOURCE_UNWRITABLE;
  }
  return Outcome::OK;
}

Outcome PageCommit::replace_with_renames() {
  Earlier earlier;
  if (Outcome o = set_earlier_aside(earlier); !ok(o)) return o;
  platform::NameResult r = directory_.rename(page_name_, backup_name_);
  if (r != platform::NameResult::DONE) {
    put_back(earlier);
    return r == platform::NameResult::MISSING ? Outcome::SOURCE_UNWRITABLE : Outcome::BACKUP_FAILED;
  }
  if (!put_new_page_in_place(earlier)) {
    // The earlier backup goes back only once the old page is out of its way.
    if (directory_.rename(backup_name_, page_name_) == platform::NameResult::DONE) {
      put_back(earlier);
    }
    return Outcome::SOURCE_UNWRITABLE;
  }
  return Outcome::OK;
}

Outcome PageCommit::stage_link_to_target(std::string& staged) {
  // A relative target would lead elsewhere from the backup folder.
  std::string target;
  if (!directory_.read_link(page_name_, target) || target.empty()) return Outcome::BACKUP_FAILED;
  if (!platform::absolute_path(target)) target = platform::joined_path(real_folder_, target);
  if (backup_folder_.symbolic_link_to_temporary_name(target, staged) !=
      platform::NameResult::DONE) {
    return Outcome::BACKUP_FAILED;
  }
  return Outcome::OK;
}

Outcome PageCommit::stage_copy(std::string& staged) {
  platform::File copy = backup_folder_.create_temporary(staged);
  if (!copy.is_open()) return Outcome::BACKUP_FAILED;
  if (!platform::copy_as_backup(page_, page_status_, copy) || !copy.close()) {
    backup_folder_.remove(staged);
    staged.clear();
    return Outcome::BACKUP_FAILED;
  }
  return Outcome::OK;
}

Outcome PageCommit::stage_in_backup_folder(std::string& staged) {
  platform::FileStatus named;
  if (!directory_.status_of(page_name_, named, false)) return Outcome::SOURCE_UNWRITABLE;
  if (named.symbolic_link) return stage_link_to_target(staged);
  // See switch_names() for the second try.
  platform::NameResult r = platform::NameResult::MISSING;
  for (int attempt = 0; attempt < 20 && r == platform::NameResult::MISSING; ++attempt) {
    r = directory_.link_into(page_name_, backup_folder_, staged);
    if (r == platform::NameResult::MISSING && !directory_.status_of(page_name_, named, false)) {
      break;
    }
  }
  if (r == platform::NameResult::DONE) return Outcome::OK;
  if (r == platform::NameResult::MISSING || r == platform::NameResult::BUSY) {
    return Outcome::SOURCE_UNWRITABLE;
  }
  // Another file system, or no second name to be had: a copy.
  return stage_copy(staged);
}

Outcome PageCommit::switch_names() {
  if (rule_.where == BackupRule::Where::NONE) {
    if (directory_.rename(temporary_name_, page_name_) != platform::NameResult::DONE) {
      return Outcome::SOURCE_UNWRITABLE;
    }
    temporary_name_.clear();
    return Outcome::OK;
  }
  // link fails with "missing" when a run without the turn renames its new
  // page over the page at that moment, although the name never goes
  // missing; a second try finds the new file.
  std::string staged;
  platform::NameResult r = platform::NameResult::MISSING;
  platform::FileStatus still;
  for (int attempt = 0; attempt < 20 && r == platform::NameResult::MISSING; ++attempt) {
    r = directory_.link_to_temporary_name(page_name_, staged);
    if (r == platform::NameResult::MISSING && !directory_.status_of(page_name_, still, false)) {
      break;
    }
  }
  if (r == platform::NameResult::DONE) return replace_with_links(staged);
  // The page was removed meanwhile: a page someone deleted is not brought back.
  if (r == platform::NameResult::MISSING) return Outcome::SOURCE_UNWRITABLE;
  // Another program holds the page open so that it cannot be replaced now.
  if (r == platform::NameResult::BUSY) return Outcome::SOURCE_UNWRITABLE;
  return replace_with_renames();
}

Outcome PageCommit::commit() {
  if (!temporary_.close()) {
    remove_temporary();
    return Outcome::SOURCE_UNWRITABLE;
  }
  Outcome outcome;
  {
    platform::SignalBlock block;  // the check and the renames run as one step
    outcome = check_unchanged();
    // Read before the page is let go below.
    std::string staged;
    if (ok(outcome) && rule_.where == BackupRule::Where::FOLDER) {
      outcome = stage_in_backup_folder(staged);
    }
    // Some systems refuse to rename onto an open file; the turn stays.
    if (ok(outcome)) page_.allow_replacement();
    if (ok(outcome)) {
      outcome = staged.empty() ? switch_names() : replace_with_links(staged);
    }
  }
  remove_temporary();
  return outcome;
}

}  // namespace klammerer
