// The commit protocol. Every name lives in the page's directory (or, with
// a backup folder, see below, in that one) and is reached through the
// directory opened at the start, so a rename of the
// directory meanwhile changes nothing, and no name is longer than the
// page's own name allows. Names: P the page, B the backup, T the
// temporary, S the old page staged under a second name, E the earlier
// backup kept aside (T, S and E are all ".klammerer.XXXXXX").
//
//   state                        names                 turn held   SIGKILL leaves
//   0 open_page, wait for the    P (old), B (earlier)  yes         nothing new
//     turn, P's status taken
//   1 create_temporary           + T (partly written)  yes         T: a stray
//   2 T complete, closed         + T (new page)        yes         T: a stray
//   --- from here the cleanup signals are held back ---
//   3 P is still the file read,  (nothing changes)     yes         T: a stray
//     unchanged (change time too)
//   4 exchange T <-> P           P = new page,         yes         T: the old page,
//                                T = old P                         a stray
//   5 T is still the file read:  (nothing changes)     yes         as 4
//     identity, size, mtime;
//     if not: exchange back      P = the other's file, yes         T: a stray
//                                T = new page
//   6 rename T -> B              B = old P             yes         nothing
//   7 the page closed            P (new), B (old P)    none        nothing
//
// Step 5 is what no edit of another program gets past: whatever it did to
// the page until the exchange (a save by rename, a write in place, an
// append) shows at T as another file or another size or modification
// time, and the exchange back gives it its page again, in one step, with
// the run ending CHANGED_DURING_RUN. The change time cannot be compared
// there, since the exchange itself changes it; step 3 compares it just
// before. Left open: a change that keeps size and modification time and
// lands between steps 3 and 4 (a chmod in that moment), a write through a
// descriptor opened before step 4 that lands after it (it goes to the old
// page, now the backup, as it would after any rename), and, between steps
// 4 and 5 when it comes to an exchange back, a reader who sees the new
// page for that moment.
//
// A change of the link count alone is no edit: another run that renames
// its old page over a backup that is a second name of this page changes
// it, and with it the change time (see is_as_read).
//
// Where the file system cannot exchange two names (and on Windows, which
// swaps no two names), steps 4 to 6 are:
//
//   4 link P -> S                + S (= old P)         yes         T, S: strays
//   5 link B -> E                + E (= earlier B)     yes         T, S, E: strays
//   6 rename S -> B              B = old P             yes         T, E: strays
//   6a P is still the old page   (nothing changes)     yes         T, E: strays
//   7 rename T -> P              P = new page          yes         E: a stray
//   7a B, the old page, has the  (nothing changes)     yes         E: a stray
//     size and time of step 3;
//     if not: rename B -> P      P = the other's page  yes         E: a stray
//   8 remove E                   P (new), B (old P)    yes         nothing
//   9 the page closed            P (new), B (old P)    none        nothing
//
// Steps 6a and 7a check the renames before and after the fact. A program
// that renamed its own file onto P since step 3 (an editor's save) is
// found at 6a: nothing more is renamed, B and E are undone, and the run
// ends with CHANGED_DURING_RUN. A save in place or an append since step 3
// went into the old page, which is B after step 7: 7a finds its size or
// modification time changed (the renames moved its change time, so that
// is not compared), B -> P puts that program's page back, E -> B the
// earlier backup, and the run ends with CHANGED_DURING_RUN. Left open: a
// file renamed onto P in the moment between 6a and 7 is replaced, and a
// write through a handle that stays open across step 7 lands in B after
// 7a. Windows renames onto no file that any program holds open, so there
// step 3 stops the run on such a handle and step 7 fails on one opened
// after it; only the rename in that moment is left.
//
// The turn is the program's own lock on the old page's file (see
// File::try_take_turn), held from before the page is read until it is
// closed. A run that gets it and finds the page's name at another file
// (the run before it committed) lets it go, opens that one and waits
// again. It is a courtesy among runs that spares them a failure, never
// the safety: the checks of steps 3 and 5 (6a and 7a without an exchange)
// are. A run waits without limit
// only for a write lock of the turn's byte alone, which only a user who
// may rewrite the page can hold, and which a peer holds while it works.
// Every other lock it meets (another program's lock of the whole file, a
// read lock that a user who may only read the page can take) gets at most
// STRANGER_PATIENCE; then the run goes on without a turn, as it does where
// the file takes no such lock (a page it may only read). Runs that overlap
// then meet at the checks: one fails with CHANGED_DURING_RUN, none loses
// an edit. Three or more such runs could undo each other's exchanges in a
// chain (one exchanges back what another's exchange had put at P), so a
// run without its turn claims its switch first: an empty file of a name
// drawn from the page's file, made exclusively in P's directory just
// before step 3 and removed after the last step (claim_switch; a stray
// after SIGKILL, waited for STRANGER_PATIENCE at most).
//
// The lock belongs to the run's own open, so that runs in threads of one
// process take turns as runs in processes do. Where an open file
// cannot be replaced (Windows), the page is let go before step 4
// (File::allow_replacement) and the turn, a named mutex there, stays until
// the page is closed. Any program may take a mutex of that name, so a
// holder is waited for only while it shows a peer's work: the page moving
// on to newer files, or held open for writing, which only a user who may
// rewrite it can do (see Directory::open_for_update); a holder that shows
// neither for STRANGER_PATIENCE is left, as above. SIGKILL leaves no
// lock: it is gone with the process. Nothing waits while the cleanup
// signals are held back. The status of step 0 is the page of the turn:
// "/fd" and "/ft" take their stamp and the new page's time from it.
//
// Where a file that another program holds open cannot be replaced
// (Windows, whatever that program shares), step 3 also finds that out by
// an open that shares nothing (Directory::may_replace), and the run stops
// there with nothing renamed, rather than at step 7 with B already taken.
//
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
// An earlier backup that cannot be linked (no links
// on this file system, or not the user's file to link) is renamed aside at
// step 5 instead (never onto a name that exists); B is then missing until
// step 6, and E, a stray after SIGKILL, is the earlier backup's only name.
// Without hard links steps 4 to 7 are: B -> E (a rename), P -> B, T -> P,
// with no exchange and no step 6a (P is gone there by design), so a file
// renamed onto P meanwhile is replaced; step 7a is made. Between the last
// two renames P is missing for a moment, but the old page is complete
// under B, and a failure of the last rename puts the old page back to P
// and then E back to B.
//
// With a backup folder (BackupRule::FOLDER) there are two folders: P and
// T in the page's, B, S and E in the backup's, the folder below DIR at the
// page's real path. open_page only looks at that folder; before step 1 the
// folders missing below DIR are made (mode 0700, walked without following
// a link; they stay, as they hold nothing). The old page's second name S
// is made there, right after step 3 and before the page is let go:
//
//   state                        names                 SIGKILL leaves
//   link P -> S in the backup    + S (= old P)         T, S: strays
//     folder; where the link answers "another file system" (or refuses),
//     a copy of the old page made as S there, complete and with its
//     attributes; a page that is a symbolic link: S a new link to its
//     target, written from the root
//
// Then the steps as above: E and B in the backup folder, the exchange (or
// rename) of T and P and its check in the page's; a stray is in either
// folder. A failure after S went to B removes B only where it is still S
// (a second name or the copy of the old page) and puts E back.
//
// Without a backup (BackupRule::NONE) nothing is staged and no earlier
// backup is touched: T and P are exchanged and checked as above, and the
// name T, the old page's last one here, goes.
//
// On any failure up to step 7a the run undoes what it did: T and S are
// removed, and P and B are as they were; an exception (an allocation that
// fails between two steps) is undone so too, from the names and steps the
// commit keeps for it (undo_switch). The earlier backup goes back to
// B by put_back, which checks every step: whatever stands at B is moved
// aside first, then E goes to B (the name the run gave the old page at B
// is removed), and where a step fails the earlier backup keeps the name it
// has; its last name is never removed. The cleanup
// signals (SIGINT, SIGTERM, SIGXCPU, ... see register_cleanup) before step
// 3 remove T (and end a run that waits for its turn at once); from step 3
// to the end of the switch, T's registration withdrawn, they wait until it
// is over. A failure of the
// removals of step 8 leaves T (a second name of the backup) or E behind
// after a run that has succeeded.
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
// How long a run without its turn gives a backup that is the page itself
// to turn out to be another run's moment between its steps 6 and 8.
constexpr unsigned SWITCH_PATIENCE = 1000;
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

PageCommit::~PageCommit() {
  remove_temporary();
  release_switch();
}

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
    // Only a regular file is opened (see step 0).
    platform::FileStatus named;
    if (!directory_.status_of(page_name_, named, true) || !named.regular) {
      return Outcome::SOURCE_UNREADABLE;
    }
    // For update: the lock needs it. Read-only, the run goes without.
    page_ = directory_.open_for_update(page_name_, STRANGER_PATIENCE);
    if (!page_.is_open()) page_ = directory_.open_for_reading(page_name_);
    if (!page_.is_open()) return Outcome::SOURCE_UNREADABLE;
    bool turn = has_turn_ = wait_for_turn();
    if (!directory_.status_of(page_name_, named, true)) return Outcome::SOURCE_UNREADABLE;
    // The status that step 3 compares with, taken once the turn is ours:
    // the file opened is still a regular one under the page's name.
    if (!page_.status(page_status_) || !page_status_.regular) return Outcome::SOURCE_UNREADABLE;
    if (named.identity != page_status_.identity) continue;  // the run before replaced it
    if (backup_is_page()) {
      // Without the turn, another run may be between its steps 6 and 8.
      if (!turn && wait_for_switch_of_another_run()) continue;
      return Outcome::BACKUP_IS_SOURCE;
    }
    return Outcome::OK;
  }
  return Outcome::CHANGED_DURING_RUN;
}

namespace {

unsigned next_pause(unsigned pause) {
  return pause * 2 < LONGEST_PAUSE ? pause * 2 : LONGEST_PAUSE;
}

}  // namespace

bool PageCommit::wait_for_turn() {
  unsigned pause = 1;
  for (;;) {
    switch (page_.try_take_turn()) {
      case platform::File::Turn::TAKEN:
        return true;
      case platform::File::Turn::UNAVAILABLE:
        return false;
      case platform::File::Turn::STRANGER:
        // Not ours to wait for long, over all the files the name leads to:
        // the checks of the switch keep the edits, the turn only spares a
        // failure.
        if (waited_for_stranger_ >= STRANGER_PATIENCE) return false;
        waited_for_stranger_ += pause;
        break;
      case platform::File::Turn::PEER:
        break;  // as long as it works
    }
    platform::pause_milliseconds(pause);
    pause = next_pause(pause);
  }
}

bool PageCommit::wait_for_switch_of_another_run() {
  unsigned pause = 1;
  for (unsigned waited = 0; waited < SWITCH_PATIENCE; waited += pause) {
    platform::pause_milliseconds(pause);
    pause = next_pause(pause);
    platform::FileStatus named;
    if (!directory_.status_of(page_name_, named, true)) return false;
    if (named.identity != page_status_.identity || !backup_is_page()) return true;
  }
  return false;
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

bool PageCommit::is_as_read(const platform::FileStatus& now, bool with_change_time) const {
  const platform::FileStatus& read = page_status_;
  if (now.size != read.size || now.modified != read.modified || now.mode != read.mode ||
      now.owner != read.owner || now.group != read.group) {
    return false;
  }
  // A change of the link count changes the change time too, and is no
  // edit: another run renamed its old page over a backup that is a second
  // name of this file, or gave it one.
  return !with_change_time || now.changed == read.changed || now.links != read.links;
}

Outcome PageCommit::check_unchanged() {
  platform::FileStatus named, now;
  // A page someone deleted is not brought back: there is nothing to back up.
  if (!directory_.status_of(page_name_, named, true)) return Outcome::SOURCE_UNWRITABLE;
  if (!page_.status(now)) return Outcome::SOURCE_UNREADABLE;
  bool same = named.identity == page_status_.identity && is_as_read(now, true);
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
  // The name stays in `earlier` until E is back, and what stood at B in
  // aside_name_ until it is gone or back: an exception between the steps
  // leaves both known.
  const std::string& kept = earlier.name;
  platform::FileStatus earlier_status, at_backup;
  if (!aside_name_.empty()) {
    // An exception came between the steps before: B is free.
  } else if (backup_folder().status_of(kept, earlier_status, false) &&
             backup_folder().status_of(backup_name_, at_backup, false)) {
    if (at_backup.identity == earlier_status.identity) {
      backup_folder().remove(kept);  // a second name: B holds it still
      earlier.name.clear();
      return;
    }
    // Whatever stands at B goes aside first, so that the earlier backup
    // never meets a name it could not replace. Where that fails, the
    // earlier backup keeps its temporary name.
    if (backup_folder().rename_to_temporary_name(backup_name_, aside_name_) !=
        platform::NameResult::DONE) {
      earlier.name.clear();
      return;
    }
  }
  if (aside_name_.empty()) {
    // B free (or not to be looked at): one rename, which never loses E.
    backup_folder().rename(kept, backup_name_);
    earlier.name.clear();
    return;
  }
  if (backup_folder().rename(kept, backup_name_) != platform::NameResult::DONE) {
    backup_folder().rename(aside_name_, backup_name_);
  } else {
    remove_if_old_page(aside_name_);
  }
  aside_name_.clear();
  earlier.name.clear();
}

void PageCommit::remove_if_old_page(const std::string& name) {
  // Only the name the run gave the page at step 4 goes: a name of the file
  // read, or of the file that P holds (another program's save, which P
  // keeps), or in a backup folder the copy or link the run made there.
  // Anything else stays under its name.
  platform::FileStatus own, named, page;
  bool staged = staged_made_ && backup_folder().status_of(name, own, false) &&
                own.identity == staged_identity_;
  if (!staged && !backup_folder().status_of(name, named, true)) return;
  // The file read, unchanged: a write into it since (step 7a) keeps it.
  if (staged || (named.identity == page_status_.identity && is_as_read(named, false)) ||
      (directory_.status_of(page_name_, page, true) && named.identity == page.identity)) {
    backup_folder().remove(name);
  }
}

void PageCommit::drop(Earlier& earlier) {
  if (!earlier.name.empty()) backup_folder().remove(earlier.name);
  earlier.name.clear();
}

Outcome PageCommit::check_old_page_at_temporary() {
  platform::FileStatus named, now;
  if (!directory_.status_of(temporary_name_, named, true) || !page_.status(now)) {
    return Outcome::SOURCE_UNREADABLE;  // it cannot be told: as if changed
  }
  bool same = named.identity == page_status_.identity && is_as_read(now, false);
  return same ? Outcome::OK : Outcome::CHANGED_DURING_RUN;
}

void PageCommit::keep_temporary_name() {
  // Not the run's file any more: no cleanup may remove it.
  platform::unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
  temporary_name_.clear();
}

bool PageCommit::page_still_in_place() {
  // Step 6a: a file that another program renamed onto P since step 3
  // would be replaced, and lost, by step 7: the name is looked at once
  // more just before it. A look that fails leaves it to the rename.
  platform::FileStatus named;
  return !directory_.status_of(page_name_, named, true) || named.identity == page_status_.identity;
}

Outcome PageCommit::check_old_page_at_backup() {
  // Step 7a: a write that landed between step 3 and the rename is in the
  // old page, at B now: the other program's page goes back to its name.
  // Its change time moved with the renames; size and modification time
  // did not. Another file at B (another run's old page, whose backup name
  // this is too) is not this one's to move. Where B cannot go back, the
  // changed old page stays at B (remove_if_old_page keeps it).
  platform::FileStatus old_page;
  if (directory_.status_of(backup_name_, old_page, true) &&
      old_page.identity == page_status_.identity && !is_as_read(old_page, false)) {
    directory_.rename(backup_name_, page_name_);
    return Outcome::CHANGED_DURING_RUN;
  }
  return Outcome::OK;
}

Outcome PageCommit::put_new_page_in_place(Earlier& earlier, bool exchange) {
  platform::NameResult r = exchange ? directory_.exchange(temporary_name_, page_name_)
                                    : platform::NameResult::UNSUPPORTED;
  if (r == platform::NameResult::UNSUPPORTED) {
    // Where P still has the old page (the way of links), step 6a.
    if (exchange && !page_still_in_place()) return Outcome::CHANGED_DURING_RUN;
    if (directory_.rename(temporary_name_, page_name_) != platform::NameResult::DONE) {
      return Outcome::SOURCE_UNWRITABLE;
    }
    temporary_name_.clear();
    if (Outcome o = check_old_page_at_backup(); !ok(o)) return o;
  } else if (r != platform::NameResult::DONE) {
    return Outcome::SOURCE_UNWRITABLE;
  } else if (Outcome o = check_old_page_at_temporary(); !ok(o)) {
    // Another program's edit since step 3: its page goes back in one step,
    // and T holds the new page again.
    if (directory_.exchange(temporary_name_, page_name_) == platform::NameResult::DONE) return o;
    // Or over the new page, in one step too; failing that it stays at T.
    if (directory_.rename(temporary_name_, page_name_) == platform::NameResult::DONE) {
      temporary_name_.clear();
    } else {
      keep_temporary_name();
    }
    return o;
  } else {
    // T is a second name of the old page now, which B holds.
    directory_.remove(temporary_name_);
    temporary_name_.clear();
  }
  drop(earlier);
  return Outcome::OK;
}

Outcome PageCommit::replace_with_links(const std::string& staged) {
  Earlier& earlier = earlier_;
  if (Outcome o = set_earlier_aside(earlier); !ok(o)) {
    backup_folder().remove(staged);
    return o;
  }
  if (backup_folder().rename(staged, backup_name_) != platform::NameResult::DONE) {
    backup_folder().remove(staged);
    put_back(earlier);
    return Outcome::BACKUP_FAILED;
  }
  backup_made_ = true;
  // rename of one name onto another of the same file does nothing and
  // succeeds (B linked to the old page meanwhile, also by a run without
  // its turn a moment ago); the staged name must go then. After a real
  // rename it is gone already.
  backup_folder().remove(staged);
  Outcome o = put_new_page_in_place(earlier, true);
  if (!ok(o)) {
    if (earlier.name.empty()) {
      remove_if_old_page(backup_name_);
    } else {
      put_back(earlier);
    }
  }
  backup_made_ = false;
  return o;
}

Outcome PageCommit::replace_with_renames() {
  Earlier& earlier = earlier_;
  if (Outcome o = set_earlier_aside(earlier); !ok(o)) return o;
  platform::NameResult r = directory_.rename(page_name_, backup_name_);
  if (r != platform::NameResult::DONE) {
    put_back(earlier);
    return r == platform::NameResult::MISSING ? Outcome::SOURCE_UNWRITABLE : Outcome::BACKUP_FAILED;
  }
  page_at_backup_ = true;
  Outcome o = put_new_page_in_place(earlier, false);
  // Found changed after the rename (step 7a), the other program's page is
  // back at P already.
  if (o == Outcome::CHANGED_DURING_RUN) {
    page_at_backup_ = false;
    put_back(earlier);
    return o;
  }
  if (!ok(o)) {
    // The earlier backup goes back only once the old page is out of its way.
    if (directory_.rename(backup_name_, page_name_) == platform::NameResult::DONE) {
      put_back(earlier);
    }
    page_at_backup_ = false;
    return Outcome::SOURCE_UNWRITABLE;
  }
  page_at_backup_ = false;
  return Outcome::OK;
}

void PageCommit::undo_switch() {
  if (!staged_name_.empty()) backup_folder().remove(staged_name_);
  staged_name_.clear();
  if (page_at_backup_) {
    // The earlier backup goes back only once the old page is out of its way.
    if (directory_.rename(backup_name_, page_name_) == platform::NameResult::DONE) {
      put_back(earlier_);
    }
  } else if (backup_made_ && earlier_.name.empty() && aside_name_.empty()) {
    remove_if_old_page(backup_name_);  // a second name of the old page
  } else {
    put_back(earlier_);
  }
  page_at_backup_ = false;
  backup_made_ = false;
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
  if (named.symbolic_link) {
    if (Outcome o = stage_link_to_target(staged); !ok(o)) return o;
    return remember_staged(staged);
  }
  // See switch_names() for the second try.
  platform::NameResult r = platform::NameResult::MISSING;
  for (int attempt = 0; attempt < 20 && r == platform::NameResult::MISSING; ++attempt) {
    r = directory_.link_into(page_name_, backup_folder_, staged);
    if (r == platform::NameResult::MISSING && !directory_.status_of(page_name_, named, false)) {
      break;
    }
  }
  if (r == platform::NameResult::MISSING || r == platform::NameResult::BUSY) {
    return Outcome::SOURCE_UNWRITABLE;
  }
  // Another file system, or no second name to be had: a copy.
  if (r != platform::NameResult::DONE) {
    if (Outcome o = stage_copy(staged); !ok(o)) return o;
  }
  return remember_staged(staged);
}

Outcome PageCommit::remember_staged(const std::string& staged) {
  // What the run made, so that a failure later removes that and nothing else.
  platform::FileStatus made;
  if (!backup_folder_.status_of(staged, made, false)) {
    backup_folder_.remove(staged);
    return Outcome::BACKUP_FAILED;
  }
  staged_identity_ = made.identity;
  staged_made_ = true;
  return Outcome::OK;
}

Outcome PageCommit::switch_names() {
  if (rule_.where == BackupRule::Where::NONE) {
    Earlier none;
    return put_new_page_in_place(none, true);
  }
  // link fails with "missing" when a run without the turn renames its new
  // page over the page at that moment, although the name never goes
  // missing; a second try finds the new file.
  std::string& staged = staged_name_;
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

namespace {

// The claim's name for a page: the temporaries' pattern, its six letters
// drawn from the page's file, so that the runs on one page meet at it and
// a stray one after SIGKILL is found as any other.
std::string switch_claim_name(const platform::FileIdentity& identity) {
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t h = identity.index * 0x9E3779B97F4A7C15ULL ^ identity.device;
  std::string name = ".klammerer.";
  for (int i = 0; i < 6; ++i, h /= 62) name += LETTERS[h % 62];
  return name;
}

}  // namespace

void PageCommit::claim_switch() {
  // Two runs that overlap without their turns are told apart by the checks
  // of the switch; three or more could undo each other's exchanges in a
  // chain, so their switches go one at a time. Only a user who may write
  // the directory, and so replace the page anyway, can make the name. A
  // claim that stays (a run killed by SIGKILL) is waited for as long as a
  // stranger's lock, and then the run goes on, its checks still made.
  std::string name = switch_claim_name(page_status_.identity);
  unsigned pause = 1;
  for (unsigned waited = 0;; waited += pause) {
    {
      platform::SignalBlock block;  // no stray claim between making and registering it
      if (directory_.create_exclusive(name) == platform::NameResult::DONE) {
        switch_slot_ = platform::register_cleanup(directory_, name);
        switch_name_ = std::move(name);
        return;
      }
    }
    if (waited >= STRANGER_PATIENCE) return;
    platform::pause_milliseconds(pause);
    pause = next_pause(pause);
  }
}

void PageCommit::release_switch() {
  if (switch_name_.empty()) return;
  platform::SignalBlock block;
  directory_.remove(switch_name_);
  switch_name_.clear();
  platform::unregister_cleanup(switch_slot_);
  switch_slot_ = -1;
}

Outcome PageCommit::commit() {
  if (!temporary_.close()) {
    remove_temporary();
    return Outcome::SOURCE_UNWRITABLE;
  }
  if (!has_turn_) claim_switch();
  Outcome outcome;
  {
    platform::SignalBlock block;  // the check and the renames run as one step
    outcome = check_unchanged();
    // Read before the page is let go below.
    // Its name is kept by the commit before it exists (see undo_switch).
    if (ok(outcome) && rule_.where == BackupRule::Where::FOLDER) {
      outcome = stage_in_backup_folder(staged_name_);
    }
    // Some systems refuse to rename onto an open file; the turn stays.
    if (ok(outcome)) page_.allow_replacement();
    // Where another program's open keeps the page from being replaced
    // (Windows), the run stops before the backup step, not at the last one.
    if (ok(outcome) && directory_.may_replace(page_name_) == platform::NameResult::BUSY) {
      outcome = Outcome::SOURCE_UNWRITABLE;
      if (!staged_name_.empty()) backup_folder().remove(staged_name_);
    }
    if (ok(outcome)) {
      try {
        outcome = staged_name_.empty() ? switch_names() : replace_with_links(staged_name_);
      } catch (...) {
        // An allocation that failed between two steps: they are undone as
        // after a failed call, and the destructor removes T.
        undo_switch();
        throw;
      }
    }
    staged_name_.clear();
    // Within the hold: the temporary's cleanup goes without a hold of its
    // own.
    remove_temporary();
  }
  release_switch();
  return outcome;
}

}  // namespace klammerer
