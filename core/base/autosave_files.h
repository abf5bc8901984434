#pragma once

// The hidden auto-save files a worksheet tab writes beside the user's file (or in the auto-save
// folder). Each one only marks that its tab holds unsaved work: nothing reads it once the tab
// or the process that wrote it is gone. Its key names the process that owns it (this machine,
// its process id and start time) and the tab, so that an auto-save left by a process that
// ended without removing it (killed, a power cut) is known for one and removed at the next
// opening of its file, while another running process's are kept; the files this process wrote
// and still has go when the program ends. Each file written is also recorded on disk (in the
// per-user folder, by the file's identity and times as the write left them): a file is
// removed or written over only while it still is the one recorded, so another program's
// rewrite, a file the user opened (in any run) and a name linked elsewhere are kept.

#include <QString>

namespace velmoracore {

// A new key for one tab of this process: "<machine>-<pid>-<start>-<n>", no dot or separator.
QString new_autosave_key();
// The key this process would give a process of that id (its start time read now); empty
// when no such process runs (tests).
QString autosave_key_of_process(qint64 pid, int n);
// True when the key is one of ours whose process, on this machine, no longer runs. A key of
// another form (an earlier version's, another machine's) is never taken for dead.
bool autosave_owner_gone(const QString &key);

// Records and forgets the auto-saves this process holds.
void record_autosave(const QString &path);
void forget_autosave(const QString &path);
// A file the user opened or chose to save to in this process: from then on it is the user's,
// never written or removed as an auto-save, whatever its name (a tab's own auto-save name
// included).
void claim_user_file(const QString &path);
// True when an auto-save may be written at the path: no file the user opened or saved, and
// either no file there yet or the auto-save this process wrote there, as it left it (a file
// another program put in its place, or a link, is not ours).
bool may_write_autosave(const QString &path);
// True when a file at the path marks a tab's unsaved work: an auto-save this process wrote
// there and still holds, or one that became a file the user opened or saved since.
bool autosave_marks_work(const QString &path);
// Removes the file when it is the auto-save this process wrote there, as it left it, and
// forgets it either way.
void remove_autosave(const QString &path);
// Removes every auto-save this process still holds, each as it left it (the program ends: no
// tab reads them).
void remove_own_autosaves();

// Removes, in the file's folder, the auto-saves of that worksheet file and user whose owner is
// gone (".<stem>.<user>.<key>" + APP_FILE_TYPE); user is the file-name component used in them.
// Returns how many went.
int remove_left_autosaves(const QString &worksheet_file, const QString &user);
// The same in the auto-save folder of never-saved worksheets ("<uuid>.<key>" + APP_FILE_TYPE).
int remove_left_autosaves_in(const QString &folder);

} // namespace velmoracore
